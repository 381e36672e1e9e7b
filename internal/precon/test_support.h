// Test helpers: a fixed start time, and in-memory
// stand-ins for the RFQ side's transfer reception and the subcontract side's
// plan reader that follow the transfer rules (same id and bytes: the same
// package; different bytes: conflict).
#pragma once

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/httpserver/server.h"
#include "internal/platform/json/value.h"
#include "internal/transfer/transfer.h"


#include "tests/matchers/error_kind.h"

namespace precon::testing {

// A handler served on an ephemeral loopback port until Stop or the end.
class LoopbackServer {
 public:
  ~LoopbackServer() { Stop(); }
  // Gives the base address of the precon routes.
  std::string Serve(httpserver::Handler handler) {
    Stop();
    server_ = std::make_unique<httpserver::Server>(std::move(handler));
    server_->Listen("127.0.0.1:0");
    serving_ = std::thread([this] { server_->Serve(); });
    return "http://" + server_->Addr() + "/api/v1/precon/";
  }
  void Stop() {
    if (!server_) return;
    server_->Shutdown();
    serving_.join();
    server_.reset();
  }

 private:
  std::unique_ptr<httpserver::Server> server_;
  std::thread serving_;
};

// 2026-01-01T00:00:00Z.
inline core::Time T0() { return core::Time(std::chrono::seconds(1767225600)); }

class FakeReceiver : public transfer::Receiver {
 public:
  // Runs before anything else on every delivery.
  std::function<void(std::string_view content)> on_receive;
  // Thrown once by the next delivery, as an unavailable RFQ side.
  std::optional<core::Error> fail_next;

  core::Uuid ReceiveTransfer(const core::Context&, std::string_view content) override {
    std::lock_guard lock(mu_);
    received.emplace_back(content);
    if (on_receive) on_receive(content);
    if (fail_next) {
      core::Error e = *fail_next;
      fail_next.reset();
      throw e;
    }
    json::Value doc;
    try {
      doc = json::Parse(content);
    } catch (const core::Error&) {
      throw core::Error(transfer::ErrInvalid);
    }
    const json::Value* id = doc.Find("transferId");
    if (id == nullptr || !id->IsString()) throw core::Error(transfer::ErrInvalid);
    std::string digest = transfer::Hash(content);
    if (auto it = known_.find(id->Text()); it != known_.end()) {
      if (it->second.first != digest) throw core::Error(transfer::ErrConflict);
      return it->second.second;
    }
    Validate(doc);
    core::Uuid package = core::Uuid::New();
    known_[id->Text()] = {digest, package};
    return package;
  }

  std::vector<std::string> received;

 private:
  static void Validate(const json::Value& doc) {
    static const RE2 quantity("(0|[1-9][0-9]*)(\\.[0-9]{1,6})?");
    const json::Value* lines = doc.Find("lines");
    if (lines == nullptr || !lines->IsArray() || lines->Items().empty()) {
      throw core::Error(transfer::ErrInvalid);
    }
    std::set<std::string> seen;
    for (const auto& l : lines->Items()) {
      const json::Value* q = l.Find("requestedQuantity");
      const json::Value* src = l.Find("sourceLineId");
      if (q == nullptr || src == nullptr || !RE2::FullMatch(q->Text(), quantity) ||
          q->Text().find_first_not_of("0.") == std::string::npos ||
          !seen.insert(src->Text()).second) {
        throw core::Error(transfer::ErrInvalid);
      }
    }
  }

  std::mutex mu_;
  std::map<std::string, std::pair<std::string, core::Uuid>> known_;
};

class FakePlanReader : public transfer::PlanReader {
 public:
  std::unordered_map<core::Uuid, transfer::LinePlan> plans;
  std::vector<std::vector<core::Uuid>> calls;

  std::unordered_map<core::Uuid, transfer::LinePlan> LinePlans(
      const core::Context&, const std::vector<core::Uuid>& ids) override {
    calls.push_back(ids);
    std::unordered_map<core::Uuid, transfer::LinePlan> out;
    for (const auto& id : ids) {
      auto it = plans.find(id);
      out[id] = it != plans.end() ? it->second : transfer::LinePlan{"0", "0"};
    }
    return out;
  }
};

}  // namespace precon::testing
