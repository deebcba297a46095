#include "hashing/algos/crop/crop.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "base/channel.h"
#include "base/context.h"
#include "base/task.h"

namespace vexo::hashing::crop {

namespace {

using imageio::Image;
using imageio::PixelFormat;
using imageio::Point;
using imageio::Rect;
using imageio::RGBA64;

// Taken once, at start-up: half the logical processors, at least one.
const int kDefaultWorkers = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));

Point operator+(Point a, Point b) { return Point{a.x + b.x, a.y + b.y}; }

struct pixelLimits {
  uint16_t minAlpha;
  uint16_t maxWhite;
};

bool isContent(const RGBA64& c, const pixelLimits& l) {
  return c.a > l.minAlpha && (c.r <= l.maxWhite || c.g <= l.maxWhite || c.b <= l.maxWhite);
}

struct scanOrder {
  Point start;
  Point end;  // exclusive
  bool scanByRow;
};

struct searchConfig {
  pixelLimits limits;
  scanOrder order;
  Point outerStep;  // from one line's first point to the next line's
  Point innerStep;  // along a line

  Point outerEnd() const {
    return order.scanByRow ? Point{order.start.x, order.end.y} : Point{order.end.x, order.start.y};
  }
  Point lineEnd(Point q) const {
    return order.scanByRow ? Point{order.end.x, q.y} : Point{q.x, order.end.y};
  }
  int lineCount() const {
    Point e = outerEnd();
    return std::abs(order.scanByRow ? e.y - order.start.y : e.x - order.start.x);
  }
};

searchConfig newSearchConfig(pixelLimits limits, Point start, Point end, bool byRow) {
  int sx = end.x < start.x ? -1 : 1;
  int sy = end.y < start.y ? -1 : 1;
  searchConfig c{limits, scanOrder{start, end, byRow}, {}, {}};
  if (byRow) {
    c.outerStep = Point{0, sy};
    c.innerStep = Point{sx, 0};
  } else {
    c.outerStep = Point{sx, 0};
    c.innerStep = Point{0, sy};
  }
  return c;
}

// Searches run in coordinates relative to the image's minimum corner, so the
// one-before-the-edge end points of the backward scans cannot overflow
// whatever the bounds; hits are moved back to image coordinates at the end.
template <typename PixelAt>
std::optional<Point> scanLineWith(const searchConfig& cfg, Point q, PixelAt pixelAt) {
  const Point end = cfg.lineEnd(q);
  for (Point p = q; p != end; p = p + cfg.innerStep) {
    if (isContent(pixelAt(p), cfg.limits)) return p;
  }
  return std::nullopt;
}

// The first content pixel of the line starting at q. The pixel layout is
// settled once per line; the common 8-bit layout is read in place instead of
// through the accessor's per-pixel dispatch, with the same conversion.
std::optional<Point> scanLine(const Image& img, const searchConfig& cfg, Point q) {
  if (img.format() == PixelFormat::kNRGBA8) {
    const uint8_t* base = img.data();
    const size_t stride = img.stride();
    return scanLineWith(cfg, q, [base, stride](Point p) {
      const uint8_t* px = base + static_cast<size_t>(p.y) * stride + static_cast<size_t>(p.x) * 4;
      return imageio::PremultiplyN8(imageio::NRGBA8{px[0], px[1], px[2], px[3]});
    });
  }
  const int x0 = img.bounds().x0;
  const int y0 = img.bounds().y0;
  return scanLineWith(cfg, q, [&img, x0, y0](Point p) { return img.At16(x0 + p.x, y0 + p.y); });
}

std::optional<Point> searchRegion(const Image& img, const searchConfig& cfg, const Context& ctx) {
  const Point end = cfg.outerEnd();
  for (Point q = cfg.order.start; q != end; q = q + cfg.outerStep) {
    if (ctx.Done()) return std::nullopt;
    if (auto hit = scanLine(img, cfg, q)) return hit;
  }
  return std::nullopt;
}

struct lineJob {
  int index;
  Point start;
};

struct lineHit {
  int index;
  Point point;
};

// The queues and signals of one region search, shared with its tasks.
struct parallelSearch {
  explicit parallelSearch(int n) : jobs(2 * n), results(4 * n), stopped(n) {
    std::tie(resultArrived, signalResult) = WithCancel(Background());
  }
  Channel<lineJob> jobs;
  Channel<lineHit> results;
  Channel<bool> stopped;  // one message per worker that has stopped
  // Ends when the first result is queued, releasing a submission that waits
  // for room in the job queue.
  Context resultArrived;
  CancelFunc signalResult;
};

// The same answer as searchRegion, with the lines spread over n workers.
// Workers take lines in submission order and stop only after a hit, so every
// line before any hit has been scanned to its end once the result queue
// closes; the smallest index among the hits is the sequential answer.
// Once ctx ends no further line is handed out; the lines already queued are
// scanned and the answer is meaningless.
std::optional<Point> findFirstParallel(const Image& img, const searchConfig& cfg, int n,
                                       const Context& ctx) {
  auto s = std::make_shared<parallelSearch>(n);
  int started = 0;
  for (int i = 0; i < n; ++i) {
    Error err = StartTask(Background(), [s, &img, cfg](const Context&) {
      for (;;) {
        auto job = s->jobs.Receive(Background());
        if (!job.ok()) break;  // closed and empty
        if (auto p = scanLine(img, cfg, job->start)) {
          // Room for every worker's one result: this never waits.
          (void)s->results.Send(Background(), lineHit{job->index, *p});
          s->signalResult();
          break;
        }
      }
      (void)s->stopped.Send(Background(), true);
    });
    if (err) break;
    ++started;
  }
  Error err = started == 0 ? ErrTaskNotStarted() : StartTask(Background(), [s, started](const Context&) {
    for (int i = 0; i < started; ++i) (void)s->stopped.Receive(Background());
    s->results.Close();
  });
  if (err) {
    // Short of tasks, the search runs here; the workers that did start see
    // the closed queue and stop before img can go away.
    s->jobs.Close();
    for (int i = 0; i < started; ++i) (void)s->stopped.Receive(Background());
    return searchRegion(img, cfg, ctx);
  }

  std::optional<lineHit> kept;
  const Point end = cfg.outerEnd();
  int index = 0;
  for (Point q = cfg.order.start; q != end; q = q + cfg.outerStep, ++index) {
    if (ctx.Done()) break;
    if (s->resultArrived.Done() || !s->jobs.Send(s->resultArrived, lineJob{index, q}).ok()) {
      // A worker queues its result before signalling, so one is waiting.
      kept = s->results.TryReceive();
      break;
    }
  }
  s->jobs.Close();
  if (!kept) {
    auto r = s->results.Receive(Background());
    if (!r.ok()) return std::nullopt;  // closed: every worker stopped without a hit
    kept = *r;
  }
  // Lines still queued come after every line taken, hence after the kept hit.
  while (s->jobs.TryReceive()) {
  }
  for (;;) {
    auto r = s->results.Receive(Background());
    if (!r.ok()) break;  // closed: all workers have stopped
    if (r->index < kept->index) kept = *r;
  }
  return kept->point;
}

void include(Rect& c, Point p) {
  if (c.Empty()) {
    c = Rect{p.x, p.y, p.x + 1, p.y + 1};
    return;
  }
  c = Rect{std::min(c.x0, p.x), std::min(c.y0, p.y), std::max(c.x1, p.x + 1),
           std::max(c.y1, p.y + 1)};
}

}  // namespace

Rect FindContent(const Image& img, uint16_t minAlpha, uint16_t maxWhite, const Context& ctx) {
  return FindContent(img, minAlpha, maxWhite, kDefaultWorkers, ctx);
}

Rect FindContent(const Image& img, uint16_t minAlpha, uint16_t maxWhite, int workers,
                 const Context& ctx) {
  if (img.Empty()) return Rect{};
  const pixelLimits limits{minAlpha, maxWhite};
  const int w = img.Width();
  const int h = img.Height();

  auto find = [&](Point start, Point end, bool byRow) -> std::optional<Point> {
    searchConfig cfg = newSearchConfig(limits, start, end, byRow);
    // More workers than lines would only idle; with a single worker the scan
    // runs in the caller, which gives the same answer without any task.
    int n = std::min(workers, cfg.lineCount());
    if (ctx.Done()) return std::nullopt;
    if (n <= 1) return searchRegion(img, cfg, ctx);
    return findFirstParallel(img, cfg, n, ctx);
  };

  // Top and bottom fix the first and last rows holding content; left and
  // right then scan only those rows, and only outside the rectangle so far.
  auto top = find(Point{0, 0}, Point{w, h}, true);
  if (!top) return Rect{};
  Rect c{top->x, top->y, top->x + 1, top->y + 1};
  if (auto p = find(Point{w - 1, h - 1}, Point{-1, -1}, true)) include(c, *p);
  if (auto p = find(Point{0, c.y0}, Point{c.x0, c.y1}, false)) include(c, *p);
  if (auto p = find(Point{w - 1, c.y0}, Point{c.x1 - 1, c.y1}, false)) include(c, *p);
  if (ctx.Done()) return Rect{};

  const Rect& b = img.bounds();
  return Rect{b.x0 + c.x0, b.y0 + c.y0, b.x0 + c.x1, b.y0 + c.y1};
}

}  // namespace vexo::hashing::crop
