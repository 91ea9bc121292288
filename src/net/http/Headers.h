#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/Asio.h"

namespace velmo::net {

// Header fields of one message: names compared without regard to case, several
// values per name kept in the order they were added, iteration in that order.
//
// All of it lives in one block: the field records at its front, the names and
// values at its back. A small set fits the block inside the object, so most
// messages allocate nothing; a set that clear() empties keeps its block, so a
// reused message allocates nothing once it has grown. Lookups walk the few
// records comparing the field's constant; only names without one compare text.
//
// A field's name and value stay put until the set is next changed.
class Headers {
 public:
  // One field; what iteration and find() yield.
  class Field {
   public:
    // The name's constant; http::field::unknown for names without one.
    [[nodiscard]] http::field name() const { return field_; }
    // The name as it was added (as received, for parsed messages).
    [[nodiscard]] std::string_view name_string() const { return {text_, nameLen_}; }
    [[nodiscard]] std::string_view value() const { return {text_ + nameLen_, valueLen_ & kLengthBits}; }
    // Whether the value is known to hold no CR, LF or NUL (it came through a
    // parser that refuses them): writers then copy it without a look.
    [[nodiscard]] bool clean() const { return (valueLen_ & kCleanBit) != 0; }

   private:
    friend class Headers;
    static constexpr std::uint32_t kCleanBit = 1U << 31;
    static constexpr std::uint32_t kLengthBits = kCleanBit - 1;

    const char* text_;  // name, then value
    std::uint32_t valueLen_;  // the length, and kCleanBit
    std::uint16_t nameLen_;
    http::field field_;
  };
  using value_type = Field;
  using const_iterator = const Field*;
  using iterator = const Field*;

  // Bytes held inside the object before the first allocation.
  static constexpr std::size_t kInline = 512;

  Headers() noexcept = default;
  Headers(const Headers& other);
  Headers(Headers&& other) noexcept;
  Headers& operator=(const Headers& other);
  Headers& operator=(Headers&& other) noexcept;
  ~Headers();

  [[nodiscard]] const_iterator begin() const { return fields(); }
  [[nodiscard]] const_iterator end() const { return fields() + count_; }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] std::size_t size() const { return count_; }

  // Adds a field after the others. Names longer than 65535 bytes are not
  // kept (no such name is a valid token on the wire).
  void insert(http::field f, std::string_view value);
  void insert(std::string_view name, std::string_view value);
  // The caller vouches that f is name's constant (a parser's lookup).
  void insert(http::field f, std::string_view name, std::string_view value);
  // As that insert, and the caller vouches that the value holds no CR, LF or
  // NUL (a parser's field, or one copied from a clean one).
  void insertClean(http::field f, std::string_view name, std::string_view value);
  // Replaces every field of that name with one.
  void set(http::field f, std::string_view value);
  void set(std::string_view name, std::string_view value);
  // As insert(f, name, value): f is name's constant. Hot paths pass
  // http::field::unknown for a name known to have none, saving the lookup.
  void set(http::field f, std::string_view name, std::string_view value);
  // Removes every field of that name; how many there were.
  std::size_t erase(http::field f);
  std::size_t erase(std::string_view name);
  // Drops every field and keeps the block.
  void clear() noexcept;
  // Drops every field and frees a block larger than maxBytes.
  void clearAndTrim(std::size_t maxBytes) noexcept;

  // The first field of that name, or end().
  [[nodiscard]] const_iterator find(http::field f) const;
  [[nodiscard]] const_iterator find(std::string_view name) const;
  [[nodiscard]] std::size_t count(http::field f) const;
  [[nodiscard]] std::size_t count(std::string_view name) const;
  // The first value of that name; empty when there is none.
  [[nodiscard]] std::string_view operator[](http::field f) const;
  [[nodiscard]] std::string_view operator[](std::string_view name) const;

 private:
  Field* fields() { return reinterpret_cast<Field*>(block_); }
  [[nodiscard]] const Field* fields() const { return reinterpret_cast<const Field*>(block_); }
  [[nodiscard]] bool onHeap() const { return block_ != inline_; }
  [[nodiscard]] std::size_t freeBytes() const { return cap_ - count_ * sizeof(Field) - textUsed_; }
  // Bytes of the live fields' names and values (textUsed_ counts dropped ones too).
  [[nodiscard]] std::size_t liveText() const;
  // Whether the field is named name, which has the constant f (unknown when
  // it has none).
  static bool matches(const Field& field, http::field f, std::string_view name);
  void append(http::field f, std::string_view name, std::string_view value, bool clean = false);
  // Makes room for one more field with textBytes of name and value, packing
  // what is live into a new block.
  void grow(std::size_t textBytes);
  // Copies other's live fields into this (empty) set's block, growing it when needed.
  void copyFrom(const Headers& other);
  // Moves other's fields into this set, which is empty with its inline block.
  void takeFrom(Headers& other) noexcept;
  template <class Pred>
  std::size_t eraseIf(Pred pred);
  void freeBlock() noexcept;

  alignas(Field) char inline_[kInline];
  char* block_ = inline_;
  std::uint32_t cap_ = kInline;
  std::uint32_t count_ = 0;
  std::uint32_t textUsed_ = 0;  // bytes at the block's back, live and dropped
};

}  // namespace velmo::net
