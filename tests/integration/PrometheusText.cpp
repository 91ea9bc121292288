/*
 * Parses a metrics page in one pass and collects each breach as a message instead of stopping at
 * the first. The constructor does all the work: parseLine records TYPE lines in types_ and hands
 * samples to parseSample, which looks their family up there, so a declaration counts only for the
 * lines after it. familyOrder_ remembers which families have had samples, to catch late TYPE lines
 * and split groups. checkHistograms runs last because it needs all samples. The public methods
 * afterwards only read the result.
 */
#include "PrometheusText.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

namespace velmo::testing {
namespace {

bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// A metric name at the start of s (label names: no ':'); empty when none.
std::string_view takeName(std::string_view& s, bool label) {
  // The name is cut off the front of s, so the caller goes on with what follows: `le="1"}` gives
  // "le" and leaves `="1"}`. The result is a view into the page, which callers copy.
  std::size_t i = 0;
  while (i < s.size() && (i == 0 ? nameStart(s[i]) : nameChar(s[i])) && !(label && s[i] == ':')) ++i;
  std::string_view name = s.substr(0, i);
  s.remove_prefix(i);
  return name;
}

bool parseFloat(std::string_view s, double& out) {
  if (s == "+Inf" || s == "Inf") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-Inf") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // strtod needs a terminating NUL, which a view into the page does not have.
  std::string copy(s);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  // The whole text must be used up, so "1.5x" fails. Empty text needs its own test: strtod stops
  // at its start, which is also its end.
  return !copy.empty() && end == copy.c_str() + copy.size();
}

std::string where(std::size_t lineNo) { return "line " + std::to_string(lineNo) + ": "; }

}  // namespace

PrometheusText::PrometheusText(std::string_view text) {
  std::size_t lineNo = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      errors_.push_back("the page does not end with a line feed");
      // The unfinished last line is still parsed. nl + 1 would then lie one past the end, hence
      // the min below.
      nl = text.size();
    }
    parseLine(text.substr(0, nl), ++lineNo);
    text.remove_prefix(std::min(nl + 1, text.size()));
  }
  checkHistograms();
}

void PrometheusText::parseLine(std::string_view line, std::size_t lineNo) {
  if (line.empty()) return;
  if (line.front() != '#') {
    parseSample(line, lineNo);
    return;
  }
  std::string_view rest = line.substr(1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const bool help = rest.starts_with("HELP "), type = rest.starts_with("TYPE ");
  if (!help && !type) return;  // any other comment
  // Both keywords are five characters long with their space.
  rest.remove_prefix(5);
  std::string name(takeName(rest, false));
  if (name.empty() || (!rest.empty() && rest.front() != ' ')) {
    errors_.push_back(where(lineNo) + "bad metric name in " + std::string(line));
    return;
  }
  // For HELP only the name is checked; its text is free.
  if (!type) return;
  // Without a type after the name t is empty and is reported as unknown.
  std::string_view t = rest.empty() ? rest : rest.substr(1);
  static const std::set<std::string_view> known = {"counter", "gauge", "histogram", "summary", "untyped"};
  if (!known.contains(t)) errors_.push_back(where(lineNo) + "unknown type " + std::string(t));
  if (types_.contains(name)) errors_.push_back(where(lineNo) + "second TYPE line for " + name);
  // Only families that already had a sample are in familyOrder_, so a hit means the declaration
  // came too late.
  if (std::find(familyOrder_.begin(), familyOrder_.end(), name) != familyOrder_.end())
    errors_.push_back(where(lineNo) + "TYPE line after samples of " + name);
  // Stored even after an error, so that the family's samples are not each reported as undeclared.
  // A second TYPE line replaces the first.
  types_[name] = std::string(t);
}

void PrometheusText::parseSample(std::string_view line, std::size_t lineNo) {
  // rest is eaten up while parsing; the messages quote the whole line.
  const std::string full(line);
  Sample s;
  std::string_view rest = line;
  s.name = std::string(takeName(rest, false));
  if (s.name.empty()) {
    errors_.push_back(where(lineNo) + "no metric name: " + full);
    return;
  }
  if (!rest.empty() && rest.front() == '{') {
    rest.remove_prefix(1);
    for (;;) {
      // Testing for the brace first on each round accepts `{}` and a comma before the closing
      // brace, as in `{a="1",}`.
      if (!rest.empty() && rest.front() == '}') {
        rest.remove_prefix(1);
        break;
      }
      std::string label(takeName(rest, true));
      if (label.empty() || rest.size() < 2 || rest[0] != '=' || rest[1] != '"') {
        errors_.push_back(where(lineNo) + "bad label: " + full);
        return;
      }
      rest.remove_prefix(2);
      std::string value;
      bool closed = false;
      while (!rest.empty()) {
        char c = rest.front();
        rest.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // A backslash at the very end leaves closed false and is reported as an unterminated
          // value.
          if (rest.empty()) break;
          char e = rest.front();
          rest.remove_prefix(1);
          if (e == 'n') {
            value += '\n';
          } else if (e == '\\' || e == '"') {
            value += e;
          } else {
            errors_.push_back(where(lineNo) + "bad escape in a label value: " + full);
            return;
          }
        } else {
          value += c;
        }
      }
      if (!closed) {
        errors_.push_back(where(lineNo) + "unterminated label value: " + full);
        return;
      }
      // A repeated label is reported, but the sample is kept, with the later value.
      if (s.labels.contains(label)) errors_.push_back(where(lineNo) + "label given twice: " + full);
      s.labels[label] = std::move(value);
      // The closing brace is only looked at here; the next round removes it.
      if (!rest.empty() && rest.front() == ',') {
        rest.remove_prefix(1);
      } else if (rest.empty() || rest.front() != '}') {
        errors_.push_back(where(lineNo) + "bad label list: " + full);
        return;
      }
    }
  }
  if (rest.empty() || rest.front() != ' ') {
    errors_.push_back(where(lineNo) + "no value: " + full);
    return;
  }
  rest.remove_prefix(1);
  // With "3 1700" value is "3" and stamp "1700"; with "3" alone find gives npos, value takes
  // everything and stamp stays empty. A second space before the value makes it empty, which is a
  // bad value.
  std::string_view value = rest.substr(0, rest.find(' '));
  std::string_view stamp = value.size() < rest.size() ? rest.substr(value.size() + 1) : std::string_view();
  double ts = 0;
  // The timestamp is only checked for being a number and then dropped.
  if (!parseFloat(value, s.value) || (!stamp.empty() && !parseFloat(stamp, ts))) {
    errors_.push_back(where(lineNo) + "bad value: " + full);
    return;
  }
  const std::string family = familyOf(s.name);
  if (family.empty()) {
    errors_.push_back(where(lineNo) + "no TYPE line before " + s.name);
  } else if (familyOrder_.empty() || familyOrder_.back() != family) {
    if (std::find(familyOrder_.begin(), familyOrder_.end(), family) != familyOrder_.end())
      errors_.push_back(where(lineNo) + "samples of " + family + " are not together");
    familyOrder_.push_back(family);
  }
  samples_.push_back(std::move(s));
}

std::string PrometheusText::familyOf(const std::string& sample) const {
  // A plain family goes by its full name first, so a counter called x_count is its own family even
  // when a histogram x exists.
  if (auto it = types_.find(sample); it != types_.end() && it->second != "histogram" && it->second != "summary")
    return sample;
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (!sample.ends_with(suffix)) continue;
    // x_bucket becomes x, which must be declared as a histogram; _sum and _count may belong to a
    // summary as well.
    std::string base = sample.substr(0, sample.size() - suffix.size());
    auto it = types_.find(base);
    if (it != types_.end() && (it->second == "histogram" || (it->second == "summary" && suffix != "_bucket")))
      return base;
  }
  return "";
}

void PrometheusText::checkHistograms() {
  for (const auto& [family, type] : types_) {
    if (type != "histogram") continue;
    // Per series (labels without le): buckets in page order, and the count.
    std::map<Labels, std::vector<std::pair<double, double>>> buckets;
    std::map<Labels, double> counts;
    for (const Sample& s : samples_) {
      // A copy, because le is taken out of it: the buckets of a series differ only in le and must
      // end up under the same key as its _count.
      Labels key = s.labels;
      if (s.name == family + "_bucket") {
        auto le = key.find("le");
        double bound = 0;
        if (le == key.end() || !parseFloat(le->second, bound)) {
          errors_.push_back(family + ": bucket without a valid le");
          continue;
        }
        key.erase(le);
        buckets[key].emplace_back(bound, s.value);
      } else if (s.name == family + "_count") {
        counts[key] = s.value;
      }
    }
    for (const auto& [key, list] : buckets) {
      if (list.empty() || !std::isinf(list.back().first)) errors_.push_back(family + ": the last bucket is not +Inf");
      for (std::size_t i = 1; i < list.size(); ++i) {
        // Written as a negation so that a NaN bound, for which every comparison is false, is
        // reported too.
        if (!(list[i].first > list[i - 1].first)) errors_.push_back(family + ": bucket bounds not increasing");
        // Each bucket includes the ones before it: 2, 5, 5 passes, 2, 1 does not.
        if (list[i].second < list[i - 1].second) errors_.push_back(family + ": buckets not cumulative");
      }
      auto c = counts.find(key);
      if (c == counts.end())
        errors_.push_back(family + ": a series without _count");
      else if (!list.empty() && list.back().second != c->second)
        errors_.push_back(family + ": +Inf bucket differs from _count");
    }
    // The loop above starts from the buckets and cannot see a series that has only a _count.
    for (const auto& [key, n] : counts)
      if (!buckets.contains(key)) errors_.push_back(family + ": a _count without buckets");
  }
}

std::string PrometheusText::Type(const std::string& family) const {
  auto it = types_.find(family);
  return it == types_.end() ? "" : it->second;
}

// Labels are compared as whole maps: their order on the page does not matter, but a label left out
// of the request means no match. The first match wins. A histogram is asked for by its sample
// names, such as x_count.
double PrometheusText::Value(const std::string& name, const Labels& labels) const {
  for (const Sample& s : samples_)
    if (s.name == name && s.labels == labels) return s.value;
  return -1;
}

}  // namespace velmo::testing
