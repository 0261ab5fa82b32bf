/*
 * Keeps the routes in a tree with one level per path segment and answers requests by walking it.
 * Handle grows the tree. Serve chooses the raw or decoded path, cuts it with the same
 * splitSegments, collects the matching nodes in priority order and runs the first handler that has
 * the method. RouteGroup wraps a handler before storing it, so the tree knows nothing of
 * middleware. There is no lock, so registration has to end before serving starts.
 */
#include "platform/http/router.hpp"

#include <algorithm>
#include <map>
#include <span>

#include "platform/http/answers.hpp"
#include "platform/text/text.hpp"

namespace vantrel::http {

namespace {

// Each node stands for the path up to a segment boundary; literal children are looked at
// before parameter children.
struct Node {
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  // A vector keeps the order of registration, which decides between parameters of different names.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> params;  // name, child
  std::vector<std::pair<std::string, Handler>> handlers;              // method, handler
};

// Holds views only: names point into the tree and values into the path being matched, so a Match
// must outlive neither.
struct Match {
  const Node* node;
  std::vector<std::pair<std::string_view, std::string_view>> params;
};

constexpr std::string_view standardMethods[] = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                "PATCH",   "POST",   "PUT", "TRACE"};

bool isStandardMethod(std::string_view method) {
  return std::ranges::find(standardMethods, method) != std::end(standardMethods);
}

// splitSegments cuts "/a/b" into "", "a", "b"; "/" gives "", "".
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (true) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      return segments;
    }
    path.remove_prefix(slash + 1);
  }
}

std::optional<std::string_view> paramName(std::string_view segment) {
  // Only a whole segment can be a parameter; "{}" and "x{id}" are literals.
  if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
    return segment.substr(1, segment.size() - 2);
  }
  return std::nullopt;
}

// reencodes reports whether escaping the decoded path gives back the path as received (hex in
// upper case, so a raw "%2f" does not). Most paths need no escaping: compared without a copy.
bool reencodes(std::string_view decoded, std::string_view raw) {
  if (!text::NeedsPercentEncoding(decoded, text::PathBytes)) {
    return decoded == raw;
  }
  return text::PercentEncode(decoded, text::PathBytes) == raw;
}

// collect appends, in priority order, every node that the remaining segments reach and that
// has handlers.
void collect(const Node& node, std::span<const std::string_view> segments, Match& current,
             std::vector<Match>& out) {
  if (segments.empty()) {
    if (!node.handlers.empty()) {
      // The parameters are copied here because current is changed further as the walk goes on.
      out.push_back(Match{&node, current.params});
    }
    return;
  }
  const std::string_view segment = segments.front();
  if (auto it = node.literals.find(segment); it != node.literals.end()) {
    collect(*it->second, segments.subspan(1), current, out);
  }
  // An empty segment matches literals only, so "/agents/" does not reach "/agents/{id}".
  if (segment.empty()) {
    return;
  }
  for (const auto& [name, child] : node.params) {
    current.params.emplace_back(name, segment);
    collect(*child, segments.subspan(1), current, out);
    current.params.pop_back();
  }
}

const Handler* handlerFor(const Node& node, std::string_view method) {
  for (const auto& [m, h] : node.handlers) {
    if (m == method) {
      return &h;
    }
  }
  return nullptr;
}

}  // namespace

struct Router::Tree {
  Node root;
};

Router::Router() : tree_(std::make_unique<Tree>()) {}
// Defined here, where Tree is complete, because unique_ptr cannot delete a type that is only
// declared.
Router::~Router() = default;

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  Node* node = &tree_->root;
  for (const std::string_view segment : splitSegments(pattern)) {
    if (auto name = paramName(segment)) {
      // Routes that use the same parameter name at the same place share a node; another name makes
      // a sibling that is tried later.
      auto it = std::ranges::find_if(node->params, [&](const auto& p) { return p.first == *name; });
      if (it == node->params.end()) {
        node->params.emplace_back(std::string(*name), std::make_unique<Node>());
        it = std::prev(node->params.end());
      }
      node = it->second.get();
      continue;
    }
    // operator[] inserts a null pointer for a new segment, which the check below fills.
    auto& child = node->literals[std::string(segment)];
    if (!child) {
      child = std::make_unique<Node>();
    }
    node = child.get();
  }
  // Registering the same method and pattern again replaces the earlier handler.
  for (auto& [m, h] : node->handlers) {
    if (m == method) {
      h = std::move(handler);
      return;
    }
  }
  node->handlers.emplace_back(std::string(method), std::move(handler));
}

RouteGroup Router::Group(std::vector<Middleware> middleware) {
  return RouteGroup(*this, std::move(middleware));
}

void Router::Serve(Request& r, ResponseWriter& w) const {
  // Outside the nine standard methods the answer is 405 on every path, routed or not.
  if (!isStandardMethod(r.Method())) {
    w.WriteHeader(405);
    return;
  }
  // For example, "/a%2Fb" decodes to "/a/b", which re-encodes as "/a/b" and not as received. The
  // raw path is then matched, and "a%2Fb" stays one segment.
  const bool matchRaw = !r.PathValid() || !reencodes(r.Path(), r.RawPath());
  const std::vector<std::string_view> segments = splitSegments(matchRaw ? r.RawPath() : r.Path());

  Match current{nullptr, {}};
  std::vector<Match> matches;
  collect(tree_->root, segments, current, matches);
  if (matches.empty()) {
    PlainError(w, 404, "404 page not found");
    return;
  }
  // If "/a/list" has only POST and "/a/{id}" has GET, a GET of "/a/list" passes over the first
  // match and runs the second with id "list".
  for (const Match& match : matches) {
    if (const Handler* h = handlerFor(*match.node, r.Method())) {
      for (const auto& [name, value] : match.params) {
        r.SetPathValue(std::string(name), std::string(value));
      }
      // Must be set before the handler runs, since UnescapedPathValue depends on it to decode
      // exactly once.
      r.SetRawPathMatched(matchRaw);
      (*h)(r, w);
      return;
    }
  }
  std::vector<std::string_view> allowed;
  for (const Match& match : matches) {
    for (const auto& entry : match.node->handlers) {
      if (std::ranges::find(allowed, entry.first) == allowed.end()) {
        allowed.push_back(entry.first);
      }
    }
  }
  // Headers may change only until the status is written, so these lines come before WriteHeader.
  for (const std::string_view method : allowed) {
    w.Headers().Add("Allow", method);
  }
  w.WriteHeader(405);
}

bool Router::Has(std::string_view path) const {
  Match current{nullptr, {}};
  std::vector<Match> matches;
  collect(tree_->root, splitSegments(path), current, matches);
  return !matches.empty();
}

Handler Router::AsHandler() const {
  return [this](Request& r, ResponseWriter& w) { Serve(r, w); };
}

void RouteGroup::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  // Wrapping from the last to the first puts the first listed outermost: {A, B} gives
  // A(B(handler)). Each middleware is called once per route at registration, not once per request.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  router_.Handle(method, pattern, std::move(handler));
}

}  // namespace vantrel::http
