#include "gateway/WebhookSender.h"

#include "base/Crypto.h"
#include "base/Json.h"
#include "base/Logger.h"
#include "base/Time.h"

namespace velmo::gateway {
namespace {

// Runs on the sender's thread. Neither the URL, the secret nor the body is
// logged: the URL may carry a token of the receiver's.
void logOutcome(const net::CurlMultiSender::Outcome& o) {
  using Stage = net::CurlMultiSender::Outcome::Stage;
  switch (o.stage) {
    case Stage::kBuild:
      logger::Printf("webhook 构建请求失败: {}", o.err.Text());
      break;
    case Stage::kTransfer:
      logger::Printf("webhook 投递失败: {}", o.err.Text());
      break;
    case Stage::kAnswered:
      break;  // any status counts as delivered
  }
}

}  // namespace

WebhookSender::WebhookSender(std::string url, std::string secret, std::chrono::milliseconds limit, Clock& clock)
    : url_(std::move(url)), secret_(std::move(secret)), clock_(clock), sender_(limit) {}

void WebhookSender::Send(std::map<std::string, std::string> event) {
  event["ts"] = FormatRFC3339(clock_.WallNow(), false);
  sender_.Send(Build(event), [this](const net::CurlMultiSender::Outcome& o) {
    logOutcome(o);
    (o.stage == net::CurlMultiSender::Outcome::Stage::kAnswered ? delivered_ : failed_).Add();
  });
}

net::CurlMultiSender::Request WebhookSender::Build(const std::string& url, const std::string& secret,
                                                   const std::map<std::string, std::string>& event) {
  net::CurlMultiSender::Request req;
  req.method = "POST";
  req.url = url;
  // Compact, keys in byte order, and < > & escaped: receivers may compare
  // bodies byte for byte, and the signature covers exactly these bytes.
  req.body = JsonWriter().StringMap(event).Take();
  req.header.emplace_back("Content-Type", "application/json");
  if (!secret.empty()) req.header.emplace_back("X-Velmo-Signature", "sha256 " + HmacSha256Hex(secret, req.body));
  return req;
}

}  // namespace velmo::gateway
