/*
 * Builds the metrics text from scratch for each scrape and serves it over HTTP; no rendered page
 * is kept between scrapes. Text collects families in one vector: helpers add the request, server
 * and, when there is a manager, backend figures, and Text itself adds the rest before serialising
 * everything in that order. Each family is filled completely and then moved into the vector. The
 * sources are read one after another without a common lock, so figures from different subsystems
 * may differ by whatever happened in between. Handler ties the page to its route and keeps it
 * alive for the requests it serves.
 */
#include "gateway/MetricsPage.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>
#include <prometheus/text_serializer.h>

#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "base/Logger.h"
#include "gateway/RequestStats.h"
#include "gateway/WebhookSender.h"
#include "identity/SessionStore.h"
#include "net/client/IdlePool.h"
#include "net/http/ErrorResponse.h"
#include "zbserver/sandbox/Sandbox.h"
#include "net/http/ServeMux.h"
#include "net/runtime/OpenFiles.h"
#include "net/server/ServerStats.h"
#include "zbserver/Manager.h"

namespace velmo::gateway {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A double, so dividing nanosecond integers keeps the fraction: 5,000,000 ns becomes 0.005 s,
// where integer division would give 0.
constexpr double kNanosPerSecond = 1e9;

// Starts a family with no samples. The serialiser picks the value to print by this type, so the
// samples pushed later must be built to match: a gauge sample in a Counter family would print as
// 0.
MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// Sets the running total as it stands rather than adding to it, since the counting is done
// elsewhere. Without labels the family has a single plain series.
ClientMetric counter(double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = v;
  return m;
}

// For values that can fall as well as rise. It fills a different member from counter, so the two
// are not interchangeable even though both take a double.
ClientMetric gauge(double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = v;
  return m;
}

// A histogram kept in nanoseconds, shown in seconds.
ClientMetric seconds(const Histogram::Snapshot& s, std::span<const std::int64_t> bounds,
                     std::vector<ClientMetric::Label> labels = {}) {
  // The snapshot and the bounds must belong to the same histogram: the loop reads one cumulative
  // entry per bound, so there must be at least as many entries as bounds.
  ClientMetric m;
  m.label = std::move(labels);
  m.histogram.sample_count = s.count;
  m.histogram.sample_sum = static_cast<double>(s.sum) / kNanosPerSecond;
  // Prometheus buckets count everything at or below their bound, and the snapshot is cumulative
  // already, so nothing is summed here.
  for (std::size_t i = 0; i < bounds.size(); ++i)
    m.histogram.bucket.push_back({s.cumulative[i], static_cast<double>(bounds[i]) / kNanosPerSecond});
  // The closing bucket holds every observation and must equal sample_count. With two bounds,
  // cumulative counts 3 and 5 and a count of 6, the buckets read 3, 5, 6: one observation was
  // above the last bound and shows only here.
  m.histogram.bucket.push_back({s.count, std::numeric_limits<double>::infinity()});
  return m;
}

// Exact up to 2^53; larger counts are rounded to the nearest double.
double num(std::uint64_t v) { return static_cast<double>(v); }

void addRequests(std::vector<MetricFamily>& out, const RequestStats& stats) {
  // One snapshot feeds both the status counts and the durations; the proxy counters further down
  // are read separately, after it.
  RequestStats::Snapshot snap = stats.Read();
  MetricFamily total = family("velmo_requests_total", "Requests answered, by route class and status code.",
                              MetricType::Counter);
  MetricFamily duration = family("velmo_request_duration_seconds", "Time to answer a request, by route class.",
                                 MetricType::Histogram);
  // The index is cast to the enum and also selects the snapshot's row, so the RouteClass values
  // must run from 0 to kRouteClasses - 1 without gaps.
  for (std::size_t c = 0; c < kRouteClasses; ++c) {
    const std::string cls(RouteClassName(static_cast<RouteClass>(c)));
    for (std::size_t i = 0; i < RequestStats::kStatusSlots; ++i) {
      // A status appears only once it has been answered. Otherwise every class would list every
      // slot, nearly all of them zero.
      if (snap.byStatus[c][i] == 0) continue;
      // The last slot is the catch-all and has no code of its own. The others are offsets from
      // kMinStatus: were that 100, slot 104 would be labelled 204.
      std::string code = i + 1 == RequestStats::kStatusSlots
                             ? "other"
                             : std::to_string(RequestStats::kMinStatus + static_cast<int>(i));
      total.metric.push_back(counter(num(snap.byStatus[c][i]), {{"class", cls}, {"code", std::move(code)}}));
    }
    // Pushed even for a class without requests, unlike the status counts, so each class has its
    // duration series from the first scrape.
    duration.metric.push_back(seconds(snap.durations[c], kRequestDurationBounds, {{"class", cls}}));
  }
  out.push_back(std::move(total));
  out.push_back(std::move(duration));

  MetricFamily errors = family("velmo_proxy_errors_total",
                               "Requests the proxy answered 502 itself: the backend gave no answer.",
                               MetricType::Counter);
  errors.metric.push_back(counter(num(stats.proxy.errors.Value())));
  out.push_back(std::move(errors));
  MetricFamily refused = family("velmo_request_bodies_refused_total",
                                "Request bodies the proxy refused with 413: too large, or unreadable.",
                                MetricType::Counter);
  refused.metric.push_back(counter(num(stats.proxy.bodiesRefused.Value())));
  out.push_back(std::move(refused));
}

void addManager(std::vector<MetricFamily>& out, zbserver::Manager& mgr) {
  // Read once and used for the backend, tunnel, queue and worker gauges, so these agree with each
  // other.
  zbserver::Manager::StateCounts states = mgr.CountStates();
  MetricFamily backends = family("velmo_backends", "Registered backends, by state.", MetricType::Gauge);
  backends.metric.push_back(gauge(num(states.running), {{"state", "running"}}));
  backends.metric.push_back(gauge(num(states.starting), {{"state", "starting"}}));
  backends.metric.push_back(gauge(num(states.down), {{"state", "down"}}));
  out.push_back(std::move(backends));

  MetricFamily tunnels = family("velmo_backend_tunnels",
                                "Upgraded connections (WebSockets) open to a backend, by user; backends without any are not listed.",
                                MetricType::Gauge);
  // One series per user listed, so the page grows with the users who have tunnels open. With none,
  // the family is still added, without samples.
  for (const auto& [uid, n] : states.tunnels) tunnels.metric.push_back(gauge(num(n), {{"user", uid}}));
  out.push_back(std::move(tunnels));

  // Read apart from the state counts above, so a start that ends between the two can show in one
  // and not yet in the other.
  const zbserver::ManagerStats& s = mgr.Stats();
  MetricFamily starts = family("velmo_backend_starts_total",
                               "Backend starts, by outcome; cooldown: refused after a recent failed start; expired: given up unstarted after waiting for a start slot past the ready timeout.",
                               MetricType::Counter);
  starts.metric.push_back(counter(num(s.startsOK.Value()), {{"outcome", "ok"}}));
  starts.metric.push_back(counter(num(s.startsFailed.Value()), {{"outcome", "failed"}}));
  starts.metric.push_back(counter(num(s.startsCooldown.Value()), {{"outcome", "cooldown"}}));
  starts.metric.push_back(counter(num(s.startsExpired.Value()), {{"outcome", "expired"}}));
  out.push_back(std::move(starts));

  MetricFamily queue = family("velmo_backend_start_queue",
                              "Backend starts by state: queued (waiting for a start slot) or running (holding one).",
                              MetricType::Gauge);
  queue.metric.push_back(gauge(num(states.startsQueued), {{"state", "queued"}}));
  queue.metric.push_back(gauge(num(states.startsRunning), {{"state", "running"}}));
  out.push_back(std::move(queue));

  MetricFamily workers = family("velmo_backend_start_workers",
                                "Threads of the backend starts made so far (their event loop and the pool of their blocking steps); independent of the start concurrency.",
                                MetricType::Gauge);
  workers.metric.push_back(gauge(num(states.startWorkers)));
  out.push_back(std::move(workers));

  MetricFamily queueWait = family("velmo_backend_start_queue_wait_seconds",
                                  "Time a backend start waited for a start slot.", MetricType::Histogram);
  // The bounds come from the histogram itself, which keeps them matched to its snapshot if they
  // are ever changed.
  queueWait.metric.push_back(seconds(s.startQueueWait.Read(), s.startQueueWait.bounds()));
  out.push_back(std::move(queueWait));

  MetricFamily startTime = family("velmo_backend_start_duration_seconds",
                                  "Time from a start's beginning to a running or failed backend.",
                                  MetricType::Histogram);
  startTime.metric.push_back(seconds(s.startDuration.Read(), s.startDuration.bounds()));
  out.push_back(std::move(startTime));

  MetricFamily stops = family("velmo_backend_stops_total",
                              "Backends stopped, by reason: stop (operator or restart), shutdown, idle.",
                              MetricType::Counter);
  stops.metric.push_back(counter(num(s.stopsStop.Value()), {{"reason", "stop"}}));
  stops.metric.push_back(counter(num(s.stopsShutdown.Value()), {{"reason", "shutdown"}}));
  stops.metric.push_back(counter(num(s.stopsIdle.Value()), {{"reason", "idle"}}));
  out.push_back(std::move(stops));

  // Without a box the family is left out altogether, so a missing series means nothing is counted,
  // while 0 means no kills so far.
  if (const auto& box = mgr.Box()) {
    MetricFamily oom = family("velmo_backend_oom_kills_total",
                              "Backends ended by the kernel for their memory limit (VELMO_BACKEND_MEMORY_MAX).",
                              MetricType::Counter);
    oom.metric.push_back(counter(num(box->OomKills())));
    out.push_back(std::move(oom));
  }
}

// Takes nothing from the page's sources: the figures come from the global server stats and the
// process itself, and are shown in every mode.
void addServer(std::vector<MetricFamily>& out) {
  const net::ServerStats& s = net::ServerStats::Global();
  MetricFamily open = family("velmo_connections", "Client connections open now.", MetricType::Gauge);
  // Relaxed is enough: the number is only displayed, and no other memory is read on the strength
  // of it.
  open.metric.push_back(gauge(static_cast<double>(s.open.load(std::memory_order_relaxed))));
  out.push_back(std::move(open));

  MetricFamily refused = family("velmo_connections_refused_total",
                                "Client connections closed at once, by reason: descriptors (open files near or at the limit), cap (VELMO_MAX_CONNS or VELMO_MAX_CONNS_PER_IP reached, no idle connection to close).",
                                MetricType::Counter);
  refused.metric.push_back(counter(num(s.refusedDescriptors.Value()), {{"reason", "descriptors"}}));
  refused.metric.push_back(counter(num(s.refusedCap.Value()), {{"reason", "cap"}}));
  out.push_back(std::move(refused));

  MetricFamily room = family("velmo_connections_closed_for_room_total",
                             "Idle keep-alive connections closed to let a new client in at a connection cap.",
                             MetricType::Counter);
  room.metric.push_back(counter(num(s.idleClosedForRoom.Value())));
  out.push_back(std::move(room));

  MetricFamily headers = family("velmo_request_headers_refused_total",
                                "Requests answered 431: a header too large, or the header memory (VELMO_HEADER_MEMORY_MAX) used up.",
                                MetricType::Counter);
  headers.metric.push_back(counter(num(s.headersRefused.Value())));
  out.push_back(std::move(headers));

  MetricFamily held = family("velmo_header_memory_bytes", "Bytes held by partial request headers now.",
                             MetricType::Gauge);
  held.metric.push_back(gauge(static_cast<double>(s.headerBytes.load(std::memory_order_relaxed))));
  out.push_back(std::move(held));

  // One reading supplies both the open count and the limit, so their ratio is meaningful.
  const net::OpenFiles files = net::OpenFiles::Now();
  MetricFamily fds = family("velmo_open_files", "Descriptors open in this process now.", MetricType::Gauge);
  fds.metric.push_back(gauge(static_cast<double>(files.open)));
  out.push_back(std::move(fds));
  // A limit of zero or less is not shown, which spares queries that divide by it a false value.
  if (files.limit > 0) {
    MetricFamily limit = family("velmo_open_files_limit", "This process's limit on open descriptors.",
                                MetricType::Gauge);
    limit.metric.push_back(gauge(static_cast<double>(files.limit)));
    out.push_back(std::move(limit));
  }
}

// A coroutine holding only references: the page, writer and request must outlive it. Handler's
// lambda owns the page for that reason.
net::Task<void> serve(const MetricsPage& page, net::ResponseWriter& w, net::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    // Set before the error answer is written, as a 405 has to name the methods allowed.
    w.Header().set(net::http::field::allow, "GET, HEAD");
    co_await net::ErrorResponse(w, "method not allowed", 405);
    co_return;
  }
  // Built before the status is written, so an exception while collecting comes before any 200. The
  // string lives in the coroutine frame and so stays valid while the write is suspended.
  std::string body = page.Text();
  // The version is that of the Prometheus text format, which scrapers use to choose their parser;
  // it has to change if the serialiser does.
  w.Header().set(net::http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  w.WriteHeader(200);
  (void)co_await w.Write(body);
}

}  // namespace

std::string MetricsPage::Text() const {
  std::vector<MetricFamily> families;
  // Dereferenced without a check, as this source is required; the optional ones are tested before
  // use.
  addRequests(families, *src_.requests);
  addServer(families);
  if (src_.manager) addManager(families, *src_.manager);

  MetricFamily pooled = family("velmo_upstream_idle_connections",
                               "Idle upstream connections kept for reuse in the transport's pools.", MetricType::Gauge);
  // A static count over the pools everywhere, so it needs no source and is present in every mode.
  pooled.metric.push_back(gauge(num(net::IdlePool::IdleTotalEverywhere())));
  families.push_back(std::move(pooled));

  if (src_.webhook) {
    MetricFamily hooks = family("velmo_webhook_deliveries_total",
                                "Lifecycle events posted to the webhook, by outcome: ok (answered), failed.",
                                MetricType::Counter);
    hooks.metric.push_back(counter(num(src_.webhook->Delivered()), {{"outcome", "ok"}}));
    hooks.metric.push_back(counter(num(src_.webhook->Failed()), {{"outcome", "failed"}}));
    families.push_back(std::move(hooks));
  }
  if (src_.sessions) {
    MetricFamily sessions = family("velmo_sessions", "Login sessions stored.", MetricType::Gauge);
    // Asks the store at each scrape, so logins and removals show at the next one.
    sessions.metric.push_back(gauge(num(src_.sessions->Count())));
    families.push_back(std::move(sessions));
  }

  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, families);
  // Calling str on an rvalue stream lets the text be moved out instead of copied.
  return std::move(text).str();
}

net::HandlerPtr MetricsPage::Handler(std::shared_ptr<const MetricsPage> page) {
  auto mux = std::make_shared<net::ServeMux>();
  // The lambda captures the shared pointer by value, so the page lives as long as the route table.
  // It is no coroutine itself: it hands back serve's task, which refers to the page and not to the
  // lambda's own locals.
  Error err = mux->Handle("/metrics", net::HandlerFunc([page](net::ResponseWriter& w, net::Request& r) {
                            return serve(*page, w, r);
                          }));
  // The pattern is fixed and the table is new, so an error here points to a mistake in the code
  // and not to anything a request or an option did.
  if (err) logger::Fatalf("route /metrics: {}", err.Text());
  return mux;
}

}  // namespace velmo::gateway
