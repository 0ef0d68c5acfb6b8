/*
 * Builds immutable error nodes and walks their cause chain; copies of an Error share its node, and
 * that node's address is the identity Is() compares.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string text, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, std::move(detail)})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause, std::shared_ptr<const ErrorDetail> detail) {
  // A placeholder, since the constructor takes no cause; its node is replaced below.
  Error e("");
  std::string text;
  // The 2 is for ": ", so "send" over "call failed" reserves 4 + 2 + 11 = 17.
  text.reserve(prefix.size() + 2 + cause.Text().size());
  text.append(prefix).append(": ").append(cause.Text());
  e.node_ = std::make_shared<const Node>(
      Node{std::move(text), std::make_shared<const Error>(cause), std::move(detail)});
  return e;
}

Error Error::WrapText(std::string text, const Error& cause, std::shared_ptr<const ErrorDetail> detail) {
  Error e("");
  e.node_ = std::make_shared<const Node>(
      Node{std::move(text), std::make_shared<const Error>(cause), std::move(detail)});
  return e;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace base
