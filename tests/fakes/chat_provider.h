// Stand-ins for the AI model providers, listening on loopback over plain
// HTTP: an OpenAI-compatible chat-completions endpoint and the OmniRoute
// gateway. Each test scripts the answers per path (status, headers, body,
// delay) and reads back what the fake received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/httpserver/server.h"

namespace fakes {

class ChatProvider {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  struct Answer {
    int status = 200;
    HeaderList headers{};  // sent in order; a name may repeat
    std::string body{};
    std::chrono::milliseconds delay{0};  // before the answer is sent
  };
  struct Received {
    std::string method;
    std::string path;
    HeaderList headers;
    std::string body;
  };

  ChatProvider();
  virtual ~ChatProvider();
  ChatProvider(const ChatProvider&) = delete;
  ChatProvider& operator=(const ChatProvider&) = delete;

  // "http://127.0.0.1:PORT".
  std::string BaseURL() const { return "http://" + address_; }

  // Requests for `path` get these answers in turn; the last one repeats.
  // Unscripted paths answer 404.
  void Script(std::string path, std::vector<Answer> answers);
  void Script(std::string path, Answer answer) {
    Script(std::move(path), std::vector<Answer>{std::move(answer)});
  }
  std::vector<Received> Requests() const;
  // Delayed answers waiting now, and any delayed later, go out at once.
  void EndDelays();

  // The members of one chat-completions answer.
  struct Chat {
    std::string id = "chatcmpl-1";
    std::string model = "test-model";
    std::string content;
    std::optional<std::string> refusal;
    std::string finish_reason = "stop";
    // The "usage" member as JSON text; empty leaves it out.
    std::string usage_json =
        R"({"prompt_tokens":11,"completion_tokens":7,"total_tokens":18})";
    // Extra members of "choices" (for two or none); -1 keeps one.
    int choices = -1;
  };
  static std::string ChatBody(const Chat& chat);

 private:
  void Handle(httpserver::Response& w, httpserver::Request& r);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool delays_ended_ = false;
  std::map<std::string, std::pair<std::vector<Answer>, size_t>> scripts_;
  std::vector<Received> received_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
  std::string address_;
};

// The OmniRoute gateway: the chat endpoint is "/v1/chat/completions", the
// model list "/v1/models".
class OmniRoute : public ChatProvider {
 public:
  std::string ChatBaseURL() const { return BaseURL() + "/v1"; }
  std::string ModelsURL() const { return BaseURL() + "/v1/models"; }

  // Evidence headers of an answer by exactly `model_root` through `provider`.
  static HeaderList Evidence(const std::string& model_root,
                             const std::string& provider = "openai");
  // A 200 chat answer with the evidence headers.
  static Answer Answered(const std::string& model_root,
                         const std::string& content);
  // {"object":"list","data":[{"id":..,"object":"model","owned_by":..,"root":..},...]}.
  struct Model {
    std::string id{};
    std::string owned_by{};
    std::string root{};
  };
  static std::string ModelsBody(const std::vector<Model>& models);
};

}  // namespace fakes
