#include "routes/route_reports.h"

#include <algorithm>
#include <cstdint>

#include "core/json.h"
#include "routes/route_names.h"

namespace quorrel {

namespace {

// Beyond what any link measures. A relay gone wrong must not make its routes
// win every search: a figure this large would also overflow the scoring
// into infinities, which compare as equal to everything.
constexpr double largestLatencyMs = 600000;
constexpr double largestMbps = 1000000;

// One member of a report line as the loose readers would see it: a string's
// text, a number's value, whether it is the value true, and whether it is
// there at all (null counts as missing).
struct Value {
  bool present = false;
  bool isTrue = false;
  double number = 0;
  std::string text;
};

// The members of one line that the report is read for. A key given twice
// keeps its last value, as in a parsed document.
struct Line {
  Value exit, method, works, latency, mbps;
  Value* member(const std::string& key) {
    if (key == "exit") return &exit;
    if (key == "method") return &method;
    if (key == "works") return &works;
    if (key == "latency_ms") return &latency;
    if (key == "mbps") return &mbps;
    return nullptr;
  }
};

// The figure of `value` when it gives a plausible one; `current` otherwise.
std::optional<double> figure(const Value& value, double largest, std::optional<double> current) {
  if (!value.present || !(value.number <= largest)) return current;
  return value.number;
}

bool knownMethod(const std::string& key) {
  return std::any_of(methodKeys.begin(), methodKeys.end(),
                     [&](const char* known) { return key == known; });
}

// Follows the document as it is read: depth 1 is the report object, depth
// 2 its "routes" list, depth 3 a line. Everything else passes by unkept.
class ReportReader : public nlohmann::json_sax<json> {
 public:
  explicit ReportReader(size_t maxEntries) : maxEntries_(maxEntries) {}

  bool isObject() const { return isObject_; }
  RouteReport take() { return std::move(report_); }

  bool null() override { return scalar(Value{}); }
  bool boolean(bool value) override {
    Value v;
    v.present = true;
    v.isTrue = value;
    return scalar(v);
  }
  bool number_integer(number_integer_t value) override { return number(static_cast<double>(value)); }
  bool number_unsigned(number_unsigned_t value) override { return number(static_cast<double>(value)); }
  bool number_float(number_float_t value, const string_t&) override { return number(value); }
  bool string(string_t& value) override {
    Value v;
    v.present = true;
    if (depth_ == 3 && target_) v.text = value;
    return scalar(v);
  }
  bool binary(binary_t&) override { return scalar(present()); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) isObject_ = true;
    if (depth_ == 2 && inRoutes_) {
      line_ = Line{};
      inLine_ = true;
    }
    opened(false);
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 2 && inLine_) {
      inLine_ = false;
      keep(line_);
    }
    return true;
  }
  bool start_array(std::size_t) override {
    opened(depth_ == 1 && topKey_ == "routes");
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) inRoutes_ = false;
    return true;
  }
  bool key(string_t& value) override {
    if (depth_ == 1) {
      topKey_ = value;
      // A later "routes" replaces an earlier one, as in a parsed document.
      if (value == "routes") report_.clear();
    } else if (depth_ == 3 && inLine_) {
      target_ = line_.member(value);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static Value present() {
    Value v;
    v.present = true;
    return v;
  }
  bool number(double value) {
    Value v = present();
    v.number = value;
    return scalar(v);
  }
  // A value that is a line's member is recorded; a list or object there
  // counts as present and neither text nor number.
  bool scalar(const Value& value) {
    if (depth_ == 3 && inLine_ && target_) *target_ = value;
    return true;
  }
  void opened(bool routesList) {
    if (depth_ == 3 && inLine_ && target_) *target_ = present();
    ++depth_;
    if (routesList) inRoutes_ = true;
    if (depth_ == 3) target_ = nullptr;
  }
  void keep(const Line& line) {
    if (!knownMethod(line.method.text)) return;
    auto key = std::make_pair(line.exit.text, line.method.text);
    auto it = report_.find(key);
    if (it == report_.end()) {
      if (report_.size() >= maxEntries_) return;
      it = report_.emplace(std::move(key), ReportedRoute{}).first;
    }
    ReportedRoute& entry = it->second;
    entry.works = line.works.isTrue;
    entry.latencyMs = figure(line.latency, largestLatencyMs, entry.latencyMs);
    entry.mbps = figure(line.mbps, largestMbps, entry.mbps);
  }

  size_t maxEntries_;
  RouteReport report_;
  int depth_ = 0;
  bool isObject_ = false;
  bool inRoutes_ = false;
  bool inLine_ = false;
  std::string topKey_;
  Line line_;
  Value* target_ = nullptr;
};

}  // namespace

std::optional<RouteReport> readRouteReport(std::string_view text, size_t maxEntries) {
  ReportReader reader(maxEntries);
  if (!readJSONEvents(text, reader) || !reader.isObject()) return std::nullopt;
  return reader.take();
}

void applyReport(Route& route, const RouteReport& report) {
  auto it = report.find(std::make_pair(route.Exit, route.Method));
  if (it == report.end()) return;
  const ReportedRoute& entry = it->second;
  route.Reported = true;
  route.ReportWorks = entry.works;
  if (entry.latencyMs) route.ServerLatency = *entry.latencyMs;
  if (entry.mbps) route.ServerMbps = *entry.mbps;
}

}  // namespace quorrel
