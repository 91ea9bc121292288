#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::testing {

// A page in the Prometheus text format (0.0.4), parsed by its rules and
// checked as a scraper would: comment lines "# HELP name text" and "# TYPE
// name type", sample lines `name{label="value",...} value [timestamp]` with
// \\, \" and \n escaped in label values; every sample's family declared by a
// TYPE line before it, a family's samples together, and each histogram's
// buckets cumulative, their bounds increasing, the last le="+Inf" equal to
// its _count. Whatever breaks a rule is listed in errors.
class PrometheusText {
 public:
  using Labels = std::map<std::string, std::string>;
  struct Sample {
    std::string name;
    Labels labels;
    double value = 0;
  };

  explicit PrometheusText(std::string_view text);

  [[nodiscard]] const std::vector<std::string>& errors() const { return errors_; }
  [[nodiscard]] const std::vector<Sample>& samples() const { return samples_; }
  // The type a TYPE line gave the family; empty when none did.
  [[nodiscard]] std::string Type(const std::string& family) const;
  // The value of the one sample with exactly these name and labels; -1 when
  // there is none (counts and gauges here are never negative).
  [[nodiscard]] double Value(const std::string& name, const Labels& labels = {}) const;

 private:
  void parseLine(std::string_view line, std::size_t lineNo);
  void parseSample(std::string_view line, std::size_t lineNo);
  [[nodiscard]] std::string familyOf(const std::string& sample) const;
  void checkHistograms();

  std::map<std::string, std::string> types_;
  std::vector<std::string> familyOrder_;  // families in the order their samples appear
  std::vector<Sample> samples_;
  std::vector<std::string> errors_;
};

}  // namespace velmo::testing
