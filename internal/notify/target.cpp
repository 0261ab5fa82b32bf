#include "internal/notify/notify.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "platform/httpclient/poster.hpp"
#include "platform/log/flood.hpp"
#include "platform/log/log.hpp"

namespace vantrel::notify {
namespace {

using Clock = std::chrono::steady_clock;

Clock::duration steady(timeutil::Duration d) { return std::chrono::duration_cast<Clock::duration>(d); }

}  // namespace

Result<std::unique_ptr<Target>> Target::New(Options options) {
  if (options.kind == Kind::Alertmanager && options.engine == nullptr) {
    return Fail("alert target: an Alertmanager target needs the engine for its resends");
  }
  if (!options.post) {
    Result<std::unique_ptr<httpclient::Poster>> poster = httpclient::Poster::New(
        {.limits = {.connect = options.limits.connect, .total = options.limits.total}});
    if (!poster) return Fail(poster.error().Wrap("alert target"));
    options.post = [client = std::shared_ptr<httpclient::Poster>(std::move(*poster)),
                    url = options.endpoint.url](std::string_view body) {
      return client->Post(url, "application/json", body);
    };
  }
  return std::unique_ptr<Target>(new Target(std::move(options)));
}

Target::Target(Options options)
    : options_(std::move(options)),
      batch_(options_.kind == Kind::Webhook ? options_.limits.webhookBatch
                                            : options_.limits.alertmanagerBatch) {}

void Target::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

Target::~Target() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Target::Push(const alert::Event& event) {
  std::lock_guard lock(mu_);
  if (queue_.size() >= options_.limits.queue) {
    queue_.pop_front();
    dropped_.fetch_add(1, std::memory_order_relaxed);
    if (!dropping_) {
      dropping_ = true;
      const log::OutsideRequest episode;  // one line an episode, whichever request raised the event
      log::Warn("Alert queue full, dropping the oldest events",
                {{"target", options_.endpoint.name}, {"limit", options_.limits.queue}});
    }
  }
  queue_.push_back({event, nextSeq_++, Clock::now()});
  if (queue_.size() == 1 || queue_.size() == batch_) {
    changed_ = true;
    wake_.notify_one();
  }
}

void Target::Hold() {
  std::lock_guard lock(mu_);
  ++holds_;
}

void Target::Release() {
  std::lock_guard lock(mu_);
  if (--holds_ == 0) {
    changed_ = true;
    wake_.notify_one();
  }
}

void Target::run(std::stop_token stop) {
  (void)::pthread_setname_np(::pthread_self(), "alert-send");
  const bool resends = options_.kind == Kind::Alertmanager;
  const Limits& limits = options_.limits;
  Clock::time_point next = Clock::now();  // the earliest the next delivery may start
  Clock::time_point resendAt = Clock::now() + steady(limits.resend);
  Clock::time_point passStart;
  bool resending = false;
  alert::FiringCursor cursor;
  bool failing = false;
  timeutil::Duration wait{};

  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // When the next delivery is wanted: at once for a full batch, once the oldest event has
    // waited `gather` for a partial one (after the check pass under way, if one is), and when
    // a resend is due; never before `next`.
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> wanted;
    if (queue_.size() >= batch_) {
      wanted = now;
    } else if (!queue_.empty() && holds_ == 0) {
      wanted = queue_.front().queued + steady(limits.gather);
    }
    if (resends) wanted = std::min(wanted.value_or(resendAt), resending ? now : resendAt);
    if (wanted) wanted = std::max(*wanted, next);
    if (!wanted || *wanted > now) {
      changed_ = false;
      const auto changed = [this] { return changed_; };
      if (wanted) {
        wake_.wait_until(lock, stop, *wanted, changed);
      } else {
        wake_.wait(lock, stop, changed);
      }
      continue;
    }
    if (resends && !resending && now >= resendAt) {
      passStart = now;
      if (options_.engine->Firing() > 0) {
        resending = true;
        cursor = {};
      } else {
        resendAt = passStart + steady(limits.resend);
      }
    }

    std::vector<alert::Event> batch;
    const std::size_t take = std::min(queue_.size(), batch_);
    batch.reserve(take);
    for (std::size_t i = 0; i < take; ++i) batch.push_back(queue_[i].event);
    const std::uint64_t last = take > 0 ? queue_[take - 1].seq : 0;
    lock.unlock();

    // The resend comes after the queued events, read now: the newest word on each alert last.
    alert::FiringCursor reached = cursor;
    bool passDone = false;
    if (resending) passDone = options_.engine->CollectFiring(reached, batch_ - batch.size(), batch);
    if (batch.empty()) {  // the alerts of the pass have all ended meanwhile
      lock.lock();
      resending = false;
      resendAt = passStart + steady(limits.resend);
      continue;
    }
    const Result<long> answer = options_.post(resends ? AlertmanagerDocument(batch) : WebhookDocument(batch));
    const bool ok = answer && *answer >= 200 && *answer < 300;

    lock.lock();
    const Clock::time_point done = Clock::now();
    if (ok) {
      while (take > 0 && !queue_.empty() && queue_.front().seq <= last) queue_.pop_front();
      delivered_.fetch_add(1, std::memory_order_relaxed);
      if (failing) {
        failing = false;
        log::Info("Alert delivery works again", {{"target", options_.endpoint.name}});
      }
      wait = {};
      if (resending) {
        cursor = reached;
        if (passDone) {
          resending = false;
          resendAt = std::max(passStart + steady(limits.resend), done);
        }
      }
      if (dropping_ && queue_.size() < limits.queue) dropping_ = false;
      next = done + steady(limits.interval);
    } else {
      failed_.fetch_add(1, std::memory_order_relaxed);
      if (!failing) {
        failing = true;
        if (answer) {
          log::Warn("Alert delivery failed", {{"target", options_.endpoint.name}, {"status", *answer}});
        } else {
          log::Warn("Alert delivery failed", {{"target", options_.endpoint.name}, {"error", answer.error()}});
        }
      }
      wait = wait == timeutil::Duration{} ? limits.retryFirst : std::min(wait * 2, limits.retryMost);
      next = done + steady(std::max(wait, limits.interval));
    }
  }
}

metrics::Alerts::Target Target::Figures() const {
  std::size_t queued = 0;
  {
    std::lock_guard lock(mu_);
    queued = queue_.size();
  }
  return {.Name = options_.endpoint.name,
          .Delivered = delivered_.load(std::memory_order_relaxed),
          .Failed = failed_.load(std::memory_order_relaxed),
          .Dropped = dropped_.load(std::memory_order_relaxed),
          .Queued = queued};
}

Alerting::~Alerting() {
  // The engine's checks push to the targets, whose resends read the engine.
  engine_->Stop();
  targets_.clear();
}

Result<std::unique_ptr<Alerting>> Alerting::New(Options options) {
  std::unique_ptr<Alerting> alerting(new Alerting());
  alerting->engine_ = alert::Engine::New({.after = options.after,
                                          .diskPercent = options.diskPercent,
                                          .memoryPercent = options.memoryPercent,
                                          .clock = std::move(options.clock)});
  const auto add = [&](Kind kind, std::optional<Endpoint>& endpoint) -> Status {
    if (!endpoint) return {};
    Result<std::unique_ptr<Target>> target =
        Target::New({.kind = kind, .endpoint = std::move(*endpoint), .engine = alerting->engine_.get()});
    if (!target) return Fail(target.error());
    alerting->targets_.push_back(std::move(*target));
    return {};
  };
  if (Status made = add(Kind::Webhook, options.webhook); !made) return Fail(made.error());
  if (Status made = add(Kind::Alertmanager, options.alertmanager); !made) return Fail(made.error());
  return alerting;
}

void Alerting::Start(std::span<const store::AgentRef> loaded, std::optional<timeutil::Time> writtenAt) {
  std::vector<alert::Outlet*> outlets;
  for (const std::unique_ptr<Target>& t : targets_) {
    t->Start();
    outlets.push_back(t.get());
  }
  engine_->Start(std::move(outlets), loaded, writtenAt);
}

std::vector<std::string> Alerting::Names() const {
  std::vector<std::string> names;
  for (const std::unique_ptr<Target>& t : targets_) names.push_back(t->Where().name);
  return names;
}

metrics::Alerts Alerting::Figures() const {
  metrics::Alerts figures;
  const std::array<std::uint64_t, alert::KindCount> raised = engine_->Raised();
  for (std::size_t i = 0; i < alert::KindCount; ++i) {
    figures.Events.push_back({alert::KindName(static_cast<alert::Kind>(i)), raised[i]});
  }
  for (const std::unique_ptr<Target>& t : targets_) figures.Targets.push_back(t->Figures());
  return figures;
}

}  // namespace vantrel::notify
