/*
 * Stores header fields in one block, records growing from the front and text from the back, until
 * the gap between them is too small and grow makes a new block. Inserting, setting and copying all
 * end in append. Erasing takes out records only; the space of their text comes back when grow
 * repacks or the set becomes empty. copyFrom and takeFrom rely on their callers to have emptied
 * the target first.
 */
#include "net/http/Headers.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "net/runtime/BlockCache.h"

namespace velmo::net {
namespace {

// The most nameLen_ can hold in its 16 bits.
constexpr std::size_t kMaxName = std::numeric_limits<std::uint16_t>::max();
// 2^30 - 1, which keeps a length clear of bit 31, where valueLen_ carries the clean flag.
constexpr std::size_t kMaxValue = std::numeric_limits<std::uint32_t>::max() / 4;

std::string_view canonicalName(http::field f) {
  beast::string_view s = http::to_string(f);
  return {s.data(), s.size()};
}

http::field fieldOf(std::string_view name) { return http::string_to_field(beast::string_view(name.data(), name.size())); }

}  // namespace

Headers::Headers(const Headers& other) { copyFrom(other); }

Headers::Headers(Headers&& other) noexcept { takeFrom(other); }

void Headers::takeFrom(Headers& other) noexcept {
  // A heap block just changes owner, and its records' text pointers stay right. other goes back to
  // its inline block, or both destructors would free the same memory. An inline block is part of
  // other itself, so its fields have to be copied.
  if (other.onHeap()) {
    block_ = other.block_;
    cap_ = other.cap_;
    count_ = other.count_;
    textUsed_ = other.textUsed_;
    other.block_ = other.inline_;
    other.cap_ = kInline;
    other.count_ = 0;
    other.textUsed_ = 0;
  } else {
    copyFrom(other);  // fits: other's live bytes fit this empty set's inline block
    other.clear();
  }
}

Headers& Headers::operator=(const Headers& other) {
  // Without this test, clear() would empty the source before it is copied.
  if (this != &other) {
    clear();
    copyFrom(other);
  }
  return *this;
}

Headers& Headers::operator=(Headers&& other) noexcept {
  if (this == &other) return *this;
  freeBlock();  // back to an empty inline block
  takeFrom(other);
  return *this;
}

Headers::~Headers() { freeBlock(); }

void Headers::freeBlock() noexcept {
  // Uses cap_ as the size of the block being given back, so it has to run before cap_ is reset.
  if (onHeap()) BlockCache::Deallocate(block_, cap_);
  block_ = inline_;
  cap_ = kInline;
  count_ = 0;
  textUsed_ = 0;
}

void Headers::clear() noexcept {
  count_ = 0;
  textUsed_ = 0;
}

void Headers::clearAndTrim(std::size_t maxBytes) noexcept {
  if (cap_ > maxBytes) freeBlock();
  clear();
}

void Headers::copyFrom(const Headers& other) {
  std::size_t need = other.count_ * sizeof(Field) + other.liveText();
  // The set is empty here, so freeBytes() is the whole block. need leaves out text other has
  // dropped, so a copy may be smaller than its source.
  if (need > freeBytes()) {
    // Empty here: a fresh block of the size wanted.
    std::size_t cap = std::bit_ceil(need);
    char* b = static_cast<char*>(BlockCache::Allocate(cap));
    freeBlock();
    block_ = b;
    cap_ = static_cast<std::uint32_t>(cap);
  }
  // append lays the text out anew and points the records into this block; the clean flag is
  // carried over.
  for (const Field& f : other) append(f.field_, f.name_string(), f.value(), f.clean());
}

std::size_t Headers::liveText() const {
  std::size_t n = 0;
  for (const Field& f : *this) n += f.nameLen_ + (f.valueLen_ & Field::kLengthBits);
  return n;
}

void Headers::grow(std::size_t textBytes) {
  std::size_t need = (count_ + 1) * sizeof(Field) + liveText() + textBytes;
  // At least doubles, so repeated inserts don't reallocate each time. From 512 bytes, a need of
  // 600 gives 1024 and one of 3000 gives 4096; a need of 200 keeps 512 through the next line.
  std::size_t cap = std::max<std::size_t>(std::bit_ceil(need), 2 * static_cast<std::size_t>(cap_));
  if (need * 2 <= cap_) cap = cap_;  // mostly dropped text: packing in a block of the same size will do
  char* b = static_cast<char*>(BlockCache::Allocate(cap));
  // Fields in order at the front, their text packed at the back.
  Field* out = reinterpret_cast<Field*>(b);
  char* textEnd = b + cap;
  // The records still point into the old block, which is therefore freed only after this loop.
  for (const Field& f : *this) {
    std::size_t n = f.nameLen_ + (f.valueLen_ & Field::kLengthBits);
    textEnd -= n;
    std::memcpy(textEnd, f.text_, n);
    Field* rec = new (out++) Field(f);
    rec->text_ = textEnd;
  }
  if (onHeap()) BlockCache::Deallocate(block_, cap_);
  block_ = b;
  cap_ = static_cast<std::uint32_t>(cap);
  // Counts live text only from here on, as the dropped text was not copied.
  textUsed_ = static_cast<std::uint32_t>(b + cap - textEnd);
}

void Headers::append(http::field f, std::string_view name, std::string_view value, bool clean) {
  // An oversized field is left out silently. In set() the old fields of that name are gone by
  // then.
  if (name.size() > kMaxName || value.size() > kMaxValue) return;
  const std::size_t text = name.size() + value.size();
  if (freeBytes() < sizeof(Field) + text) grow(text);
  // Counted first, so that t is the start of the new text. In an empty 512-byte block, "Host" with
  // a 9-byte value takes 13 bytes and starts at offset 499.
  textUsed_ += static_cast<std::uint32_t>(text);
  char* t = block_ + cap_ - textUsed_;
  if (!name.empty()) std::memcpy(t, name.data(), name.size());
  if (!value.empty()) std::memcpy(t + name.size(), value.data(), value.size());
  Field& rec = *new (fields() + count_++) Field;
  rec.text_ = t;
  rec.valueLen_ = static_cast<std::uint32_t>(value.size()) | (clean ? Field::kCleanBit : 0);
  rec.nameLen_ = static_cast<std::uint16_t>(name.size());
  rec.field_ = f;
}

void Headers::insert(http::field f, std::string_view value) { append(f, canonicalName(f), value); }

void Headers::insert(std::string_view name, std::string_view value) { append(fieldOf(name), name, value); }

void Headers::insert(http::field f, std::string_view name, std::string_view value) { append(f, name, value); }

void Headers::insertClean(http::field f, std::string_view name, std::string_view value) {
  append(f, name, value, true);
}

void Headers::set(http::field f, std::string_view value) {
  // Erasing has to come first, or the new field would go too. The new field lands at the end, not
  // in the old one's place.
  erase(f);
  insert(f, value);
}

void Headers::set(std::string_view name, std::string_view value) { set(fieldOf(name), name, value); }

void Headers::set(http::field f, std::string_view name, std::string_view value) {
  eraseIf([&](const Field& field) { return matches(field, f, name); });
  append(f, name, value);
}

bool Headers::matches(const Field& field, http::field f, std::string_view name) {
  if (field.field_ != f) return false;
  // Equal constants already mean equal names; fields without a constant all share unknown, so
  // their text decides, regardless of case.
  return f != http::field::unknown || beast::iequals(field.name_string(), name);
}

template <class Pred>
std::size_t Headers::eraseIf(Pred pred) {
  Field* first = fields();
  Field* last = first + count_;
  // Keeps the order of the remaining fields. Only records move; the text stays where it is and
  // still counts in textUsed_.
  Field* kept = std::remove_if(first, last, pred);
  auto removed = static_cast<std::size_t>(last - kept);
  count_ -= static_cast<std::uint32_t>(removed);
  // With no record left, nothing points at the text, so the whole block is free again without a
  // repack.
  if (count_ == 0) textUsed_ = 0;
  return removed;
}

std::size_t Headers::erase(http::field f) {
  // Compares the constant alone: http::field::unknown would remove every field that has none,
  // whatever its name.
  return eraseIf([f](const Field& field) { return field.field_ == f; });
}

std::size_t Headers::erase(std::string_view name) {
  http::field f = fieldOf(name);
  return eraseIf([&](const Field& field) { return matches(field, f, name); });
}

Headers::const_iterator Headers::find(http::field f) const {
  return std::find_if(begin(), end(), [f](const Field& field) { return field.field_ == f; });
}

Headers::const_iterator Headers::find(std::string_view name) const {
  http::field f = fieldOf(name);
  return std::find_if(begin(), end(), [&](const Field& field) { return matches(field, f, name); });
}

std::size_t Headers::count(http::field f) const {
  return static_cast<std::size_t>(std::count_if(begin(), end(), [f](const Field& field) { return field.field_ == f; }));
}

std::size_t Headers::count(std::string_view name) const {
  http::field f = fieldOf(name);
  return static_cast<std::size_t>(
      std::count_if(begin(), end(), [&](const Field& field) { return matches(field, f, name); }));
}

std::string_view Headers::operator[](http::field f) const {
  auto it = find(f);
  // A missing field and one with an empty value look the same here; find() tells them apart.
  return it == end() ? std::string_view() : it->value();
}

std::string_view Headers::operator[](std::string_view name) const {
  auto it = find(name);
  return it == end() ? std::string_view() : it->value();
}

}  // namespace velmo::net
