/*
 * Runs a scripted HTTP server on a loopback port inside the test process. Handlers on the server
 * side and calls from the test meet in the scripts, the received requests and the two delay flags,
 * all guarded by mu_. A handler records the request, picks its answer and waits out any delay
 * under that lock, then sends after releasing it. The static functions build bodies and headers
 * for such answers.
 */
#include "tests/fakes/chat_provider.h"

#include "internal/platform/json/writer.h"

namespace fakes {

ChatProvider::ChatProvider() {
  server_ = std::make_unique<httpserver::Server>(
      [this](httpserver::Response& w, httpserver::Request& r) {
        Handle(w, r);
      });
  // Port 0 lets the system choose a free port, so the address is known only after Listen.
  server_->Listen("127.0.0.1:0");
  address_ = server_->Addr();
  thread_ = std::thread([this] { server_->Serve(); });
}

ChatProvider::~ChatProvider() {
  {
    // Setting the flag under the mutex keeps a handler that is between its check and its sleep
    // from missing the wake-up. Delayed handlers are woken before Shutdown, so it need not sit out
    // their delays.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->Shutdown();
  thread_.join();
}

// A second script for the same path replaces the first and starts at its first answer.
void ChatProvider::Script(std::string path, std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  scripts_[std::move(path)] = {std::move(answers), 0};
}

void ChatProvider::EndDelays() {
  {
    std::lock_guard lock(mu_);
    delays_ended_ = true;
  }
  cv_.notify_all();
}

std::vector<ChatProvider::Received> ChatProvider::Requests() const {
  std::lock_guard lock(mu_);
  return received_;
}

void ChatProvider::Handle(httpserver::Response& w, httpserver::Request& r) {
  Received got{r.Method(), r.Path(), {}, r.ReadAll(size_t(16) << 20)};
  for (const auto& f : r.Header().Fields()) got.headers.push_back(f);
  std::optional<Answer> answer;
  {
    std::unique_lock lock(mu_);
    // Recorded before any delay and before the lookup, so Requests() also shows calls still
    // waiting and calls to unscripted paths.
    received_.push_back(std::move(got));
    auto it = scripts_.find(r.Path());
    if (it != scripts_.end() && !it->second.first.empty()) {
      auto& [answers, next] = it->second;
      // With answers A and B, three requests get A, B, B. This is a copy because the wait below
      // releases mu_, and Script may replace the list meanwhile.
      answer = answers[std::min(next, answers.size() - 1)];
      ++next;
    }
    if (answer && answer->delay.count() > 0) {
      // Ends early when the fake goes away, so no test waits on it.
      cv_.wait_for(lock, answer->delay, [this] { return stopping_ || delays_ended_; });
    }
  }
  if (!answer) return httpserver::Error(w, "404 page not found", 404);
  for (const auto& [k, v] : answer->headers) w.Header().Add(k, v);
  if (!w.Header().Has("Content-Type"))
    w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(answer->status);
  w.Write(answer->body);
}

std::string ChatProvider::ChatBody(const Chat& c) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("id").String(c.id).Key("object").String(
      "chat.completion");
  w.Key("model").String(c.model).Key("choices").BeginArray();
  // A count of 2 gives equal choices with indexes 0 and 1; 0 gives an empty array.
  int n = c.choices < 0 ? 1 : c.choices;
  for (int i = 0; i < n; ++i) {
    w.BeginObject().Key("index").Int(i).Key("message").BeginObject();
    w.Key("role")
        .String("assistant")
        .Key("content")
        .String(c.content)
        .Key("refusal");
    if (c.refusal) {
      w.String(*c.refusal);
    } else {
      w.Null();
    }
    w.EndObject().Key("finish_reason").String(c.finish_reason).EndObject();
  }
  w.EndArray();
  // Inserted as it stands, so the text must itself be valid JSON.
  if (!c.usage_json.empty()) w.Key("usage").Raw(c.usage_json);
  w.EndObject();
  return out;
}

ChatProvider::HeaderList OmniRoute::Evidence(const std::string& model_root,
                                             const std::string& provider) {
  return {
      {"X-OmniRoute-Decision",
       "strategy=single; provider=" + provider + "; reason=pinned"},
      {"X-OmniRoute-Provider", provider},
      {"X-OmniRoute-Model", model_root},
      {"X-OmniRoute-Fallback-Attempts", "0"},
      {"X-OmniRoute-Cache-Hit", "false"},
      {"X-OmniRoute-Compression", "off"},
  };
}

// The same model_root goes into the body and the evidence header, so the two agree; the provider
// is Evidence's default.
ChatProvider::Answer OmniRoute::Answered(const std::string& model_root,
                                         const std::string& content) {
  Chat chat;
  chat.model = model_root;
  chat.content = content;
  return Answer{.headers = Evidence(model_root), .body = ChatBody(chat)};
}

std::string OmniRoute::ModelsBody(const std::vector<Model>& models) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("object").String("list").Key("data").BeginArray();
  for (const auto& m : models) {
    w.BeginObject().Key("id").String(m.id).Key("object").String("model");
    w.Key("owned_by").String(m.owned_by).Key("root").String(m.root).EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

}  // namespace fakes
