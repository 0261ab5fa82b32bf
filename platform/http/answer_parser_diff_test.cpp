// The agent's own reading of an answer (platform/httpclient, which may not use Beast) held
// against Beast's response parser: the same bytes, whole, split at every byte and one byte at a
// time, must give the same outcome from both, where the table below does not say why not.

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpclient/client.hpp"

namespace vantrel::http {
namespace {

namespace beast_http = boost::beast::http;

// Outcome is what matters of one answer to the agent: whether a final answer came, its status
// and Location, and whether its framing lets the connection carry the next request (the body
// ended where the bytes end and nobody asked to close).
struct Outcome {
  // The defaults describe a refusal, so returning {} on either side means that no final answer
  // came.
  bool answered = false;
  int status = 0;
  std::string location;
  bool kept = false;
  // Compares all four members, so two readings that agree on the status but not on the Location
  // count as different.
  friend bool operator==(const Outcome&, const Outcome&) = default;
  // Used by the assertions to print a mismatch, for example {302 -> /a, kept} against {refused}.
  friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    if (!o.answered) return out << "{refused}";
    return out << "{" << o.status << (o.location.empty() ? "" : " -> " + o.location)
               << (o.kept ? ", kept" : ", closed") << "}";
  }
};

const httpclient::Limits limits{};

Outcome own(const std::vector<std::string_view>& pieces) {
  const httpclient::ReadOutcome read = httpclient::ReadAnswer(pieces, limits);
  // Whatever the reason for not answering, it becomes the same refusal. The comparison does not
  // cover why an answer was refused.
  if (read.kind != httpclient::ReadOutcome::Kind::Answered) return {};
  return {
      .answered = true, .status = read.answer.status, .location = read.answer.location, .kept = read.kept};
}

// beast parses the pieces as they arrive, interim (1xx) answers skipped, with the own reader's
// head limit and no body limit.
Outcome beast(const std::vector<std::string_view>& pieces) {
  using Parser = beast_http::response_parser<beast_http::string_body>;
  // A Beast parser reads a single message, so each interim answer uses one up and the next message
  // needs a new one with the same settings.
  const auto fresh = [] {
    auto p = std::make_unique<Parser>();
    p->header_limit(static_cast<std::uint32_t>(limits.maxHead));
    p->body_limit(boost::none);
    // With eager set, put goes on from the head into the body in one call instead of returning at
    // the end of the head.
    p->eager(true);
    return p;
  };
  std::unique_ptr<Parser> parser = fresh();
  std::string buffered;
  boost::system::error_code ec;
  // 101 is left out because it is a final answer to Beast: no further HTTP answer follows it. The
  // own reading refuses it, which is why the two cases with a 101 have an entry in differs.
  const auto interim = [&] {
    return parser->is_header_done() && parser->get().result_int() < 200 && parser->get().result_int() != 101;
  };
  // Runs one round more than there are pieces. That last round, with i equal to pieces.size(),
  // stands for the end of the stream.
  for (std::size_t i = 0; i <= pieces.size() && !ec; ++i) {
    if (i < pieces.size()) {
      buffered.append(pieces[i]);
    } else if (!parser->is_done()) {
      // Beast's read reports end_of_stream itself where the parser got nothing.
      if (!parser->got_some()) return {};
      // For a body that lasts until the end of the stream this completes the message. For a head,
      // a counted body or a chunk that was cut short it sets ec, which then rules out kept.
      parser->put_eof(ec);
      break;
    }
    // One piece can hold several messages, so this goes on until the parser wants more bytes,
    // fails or has a final answer. Three answers 100, 103 and 200 in one piece pass through three
    // parsers.
    while (!ec) {
      if (parser->is_done()) {
        // Bytes after a final answer are left in buffered on purpose: they are what makes kept
        // false below.
        if (!interim()) break;
        parser = fresh();
      }
      const std::size_t used = parser->put(boost::asio::buffer(buffered), ec);
      // The parser does not keep what it did not use, so the unread tail must stay in front of the
      // next piece. A head that arrives one byte at a time depends on this.
      buffered.erase(0, used);
      // Not a failure, only a request for the next piece. Left in ec, it would end the outer loop
      // and pass for a parse error.
      if (ec == beast_http::error::need_more) {
        ec = {};
        break;
      }
      // Without progress and without an error another round would do the same again, forever.
      if (used == 0 && !parser->is_done()) break;
    }
  }
  // An error after the head still counts as answered. A bad chunk size gives {200, closed}, while
  // conflicting lengths fail within the head and give a refusal. The second test catches a stream
  // that ends after an interim answer.
  if (!parser->is_header_done() || interim()) return {};
  const auto& message = parser->get();
  // The first field of that name is taken, so of two Locations /a and /b the outcome holds /a, as
  // the own reading's does.
  const auto location = message.find(beast_http::field::location);
  // All four conditions are needed for kept. In the case with a second answer behind "ok", the
  // message is complete and asks for no close, but the bytes left in buffered show that the
  // framing and the stream do not end together.
  return {.answered = true,
          .status = static_cast<int>(message.result_int()),
          .location = location == message.end() ? "" : std::string(location->value()),
          .kept = !ec && parser->is_done() && buffered.empty() && parser->keep_alive()};
}

// feedings are the ways the bytes arrive: whole, then for a short stream in two pieces split
// at every byte and one byte at a time, for a long one in pieces of 1000 bytes.
std::vector<std::vector<std::string_view>> feedings(std::string_view bytes) {
  // The pieces are views into bytes, which must outlive them. Here they point into the table of
  // cases.
  std::vector<std::vector<std::string_view>> out = {{bytes}};
  // Splitting at every byte costs time that grows with the square of the length, hence the limit.
  // The 22 bytes of "HTTP/1.1 200 OK", a blank line and "abc" give 23 feedings: whole, 21 splits
  // and bytewise. An empty stream gives two, one empty piece and no piece at all.
  if (bytes.size() <= 2048) {
    for (std::size_t at = 1; at < bytes.size(); ++at) {
      out.push_back({bytes.substr(0, at), bytes.substr(at)});
    }
    std::vector<std::string_view> bytewise;
    for (std::size_t at = 0; at < bytes.size(); ++at) bytewise.push_back(bytes.substr(at, 1));
    out.push_back(std::move(bytewise));
  } else {
    std::vector<std::string_view> pieces;
    // The last piece may be shorter. The answer with a plain body of 100000 bytes is 100043 bytes
    // long and arrives in 101 pieces, the last one of 43 bytes.
    for (std::size_t at = 0; at < bytes.size(); at += 1000) pieces.push_back(bytes.substr(at, 1000));
    out.push_back(std::move(pieces));
  }
  return out;
}

// The cases that use it spell out its size, as Content-Length 100000 and as chunk size 186a0, the
// same number in hex. All three must change together.
const std::string big(100000, 'x');

// head is an answer whose head, blank line included, is size bytes.
std::string head(std::size_t size) {
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX: ";
  // The 4 stands for the two line ends that close the head. The fixed start has 39 bytes, so size
  // must be at least 43, or the unsigned subtraction wraps around. For 70000 the filler is 69957
  // bytes.
  return start + std::string(size - start.size() - 4, 'y') + "\r\n\r\n";
}

// Why the own reading and Beast's differ, where several cases share a reason.
constexpr const char* malformedField =
    "a field line that cannot be read is skipped, not fatal: the status still counts, and a "
    "length skipped leaves the body to the end of the stream";
// With Content-Length 5 and a chunked body of just the last chunk, the chunks decide: the answer
// is complete and its status counts, but the outcome is closed.
constexpr const char* lengthAndCoding =
    "with a Transfer-Encoding its last coding frames the body, a length beside it notwithstanding "
    "(RFC 9112, 6.3): the status counts, but such a server is not trusted with the connection";
constexpr const char* bareLineFeed = "RFC 9112 (2.2) lets a recipient take a bare LF for a line end";
// Also covers the case with bare CRs. There the whole text up to the first CR LF, the
// Content-Length included, belongs to the reason. No length is seen, so the body runs to the end
// of the stream and the outcome is closed.
constexpr const char* unreadReason = "the reason phrase is not read (RFC 9112, 4: a client ignores it)";
constexpr const char* blanksInChunks = "blanks around a chunk size and before a line end are skipped";

// Equal to the {} that own and beast return when no final answer came.
const Outcome refused{};
// Builds the wanted outcome of an answer that was read to its end and leaves the connection
// usable. Its counterpart closed is for answers whose status counts although the connection cannot
// be used again.
Outcome kept(int status, std::string location = "") {
  return {.answered = true, .status = status, .location = std::move(location), .kept = true};
}
Outcome closed(int status) { return {.answered = true, .status = status, .location = "", .kept = false}; }

// Every case pins the own reading to a fixed outcome and Beast only relative to it, as equal or as
// different. The numbers in the malformed cases sit just past a limit: a chunk size of 1 and
// sixteen zeros in hex is 2 to the power of 64, one more than 64 bits hold.
TEST(AnswerParserDiffTest, TheOwnReadingAgreesWithBeast) {
  // A new case needs its own outcome written out, and a reason in differs only if Beast disagrees
  // for every feeding. Bytes with a NUL must be given with their length, like the 48 of the case
  // below, or the string ends at the NUL.
  const struct {
    const char* name;
    std::string bytes;
    Outcome own;          // the own reading's outcome, however the bytes arrive
    const char* differs;  // why Beast's outcome differs, or nullptr where it must not
  } cases[] = {
      // Well formed.
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", kept(200), nullptr},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", kept(204), nullptr},
      {"304 with a length that frames nothing", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
       kept(304), nullptr},
      {"redirect", "HTTP/1.1 307 Temporary Redirect\r\nlocation: /moved\r\nContent-Length: 0\r\n\r\n",
       kept(307, "/moved"), nullptr},
      {"chunked, with extensions and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nok\r\n00A\r\n0123456789\r\n"
       "0\r\nTrailer: 1\r\n\r\n",
       kept(200), nullptr},
      {"chunked, coding names in any case",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n0\r\n\r\n", kept(200), nullptr},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       kept(200), nullptr},
      {"HTTP/1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
       kept(200), nullptr},
      {"HTTP/1.0 without", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", closed(200), nullptr},
      {"close asked", "HTTP/1.1 500 Oops\r\nConnection: keep-alive, close\r\nContent-Length: 3\r\n\r\nbad",
       closed(500), nullptr},
      {"body to the end of the stream", "HTTP/1.1 200 OK\r\n\r\nabc", closed(200), nullptr},
      {"another coding: to the end of the stream", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzzz",
       closed(200), nullptr},
      {"chunked, then another coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nzzz",
       closed(200), nullptr},
      {"obs-fold in another field", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\nContent-Length: 2\r\n\r\nok",
       kept(200), nullptr},
      {"bytes after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\n",
       closed(200), nullptr},
      {"bytes after the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nxyz",
       closed(200), nullptr},

      // Cut short.
      {"nothing", "", refused, nullptr},
      {"the end of the stream in the head", "HTTP/1.1 200 OK\r\nContent-Le", refused, nullptr},
      {"the end of the stream in the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", closed(200),
       nullptr},
      {"the end of the stream in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       closed(200), nullptr},

      // Malformed.
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", refused, nullptr},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", refused, nullptr},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", refused, nullptr},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", refused, nullptr},
      {"status glued to the reason", "HTTP/1.1 200OK\r\n\r\n", refused, nullptr},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nok", refused,
       nullptr},
      {"a length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", refused, nullptr},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", refused, nullptr},
      {"a length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", refused,
       nullptr},
      {"a length folded onto the next line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n 0\r\n\r\nok", refused,
       nullptr},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", closed(200), nullptr},
      {"chunk size in C's hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x2\r\nok\r\n0\r\n\r\n",
       closed(200), nullptr},
      {"chunk size beyond 64 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nok\r\n0\r\n\r\n",
       closed(200), nullptr},
      {"chunk longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n0\r\n\r\n", closed(200), nullptr},
      {"a version that is no number", "HTTP/1.x 200 OK\r\nContent-Length: 0\r\n\r\n", refused, nullptr},
      {"blank before the status line", " HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", refused, nullptr},
      {"empty line before the status line", "\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", refused,
       nullptr},
      {"a tab after the version", "HTTP/1.1\t200 OK\r\nContent-Length: 0\r\n\r\n", refused, nullptr},
      {"status below 100", "HTTP/1.1 099 OK\r\nContent-Length: 0\r\n\r\n", refused, nullptr},
      {"a coding folded onto the next line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n0\r\n\r\n", kept(200), nullptr},
      {"two Locations", "HTTP/1.1 302 Found\r\nLocation: /a\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n",
       kept(302, "/a"), nullptr},
      {"head at the limit", head(limits.maxHead), kept(200), nullptr},
      {"head far over the limit", head(70000), refused, nullptr},

      // Where the two differ, and why.
      {"no reason phrase, no space", "HTTP/1.1 204\r\n\r\n", kept(204),
       "servers that leave out the reason and its space are still understood"},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", kept(200), bareLineFeed},
      {"bare line feeds around a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nok\n0\n\n",
       kept(200), bareLineFeed},
      {"a body longer than the own limit", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + big,
       closed(200), "a limit: a body over maxDrained costs the connection, not a read of it"},
      {"a chunked body longer than the own limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n" + big + "\r\n0\r\n\r\n", closed(200),
       "a limit: a body over maxDrained costs the connection, not a read of it"},
      {"head just over the limit", head(limits.maxHead + 1), refused,
       "a limit: maxHead counts the whole head, Beast's header_limit the fields without the status "
       "line"},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", refused,
       "no request asks for an upgrade, so a 101 is no answer to it"},
      {"switching protocols after an interim answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n", refused,
       "no request asks for an upgrade, so a 101 is no answer to it"},
      {"a later minor version", "HTTP/1.9 200 OK\r\nContent-Length: 0\r\n\r\n", kept(200),
       "RFC 9110 (2.5) has a later minor version read as the highest one known"},
      {"a list of equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", refused,
       "a list is no length, which RFC 9110 (8.6) lets a recipient refuse"},
      {"a blank before the colon of the length", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok",
       closed(200), malformedField},
      {"a blank before a colon", "HTTP/1.1 200 OK\r\nX-A : 2\r\nContent-Length: 2\r\n\r\nok", kept(200),
       malformedField},
      {"a line without a colon", "HTTP/1.1 200 OK\r\nnonsense\r\nContent-Length: 2\r\n\r\nok", kept(200),
       malformedField},
      {"a field without a name", "HTTP/1.1 200 OK\r\n: x\r\nContent-Length: 2\r\n\r\nok", kept(200),
       malformedField},
      {"a blank in a field name", "HTTP/1.1 200 OK\r\nContent Length: 2\r\n\r\nok", closed(200),
       malformedField},
      {"a length and chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", closed(200),
       lengthAndCoding},
      {"chunked and a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", closed(200),
       lengthAndCoding},
      {"a length and another coding",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\nok", closed(200),
       lengthAndCoding},
      {"identity, a coding no more",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nok", closed(200),
       lengthAndCoding},
      {"chunked named twice",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       kept(200), "the last coding frames the body: chunked named twice still frames it once"},
      {"chunked listed twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       kept(200), "the last coding frames the body: chunked named twice still frames it once"},
      {"a NUL in a field it does not use",
       std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n", 48), kept(200),
       "the fields that it does not use are not read, bytes that Beast refuses in them included"},
      {"a control byte in the reason", "HTTP/1.1 200 O\x01K\r\nContent-Length: 0\r\n\r\n", kept(200),
       unreadReason},
      {"bare CRs for line ends", "HTTP/1.1 200 OK\rContent-Length: 0\r\r\n\r\n", closed(200), unreadReason},
      {"bare line feed before the blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\nok", kept(200),
       bareLineFeed},
      {"blanks around a chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 2 \r\nok\r\n0\r\n\r\n", kept(200),
       blanksInChunks},
      {"blanks after chunk data",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok  \r\n0\r\n\r\n", kept(200),
       blanksInChunks},
      {"a chunk extension without a name",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;\r\nok\r\n0\r\n\r\n", kept(200),
       "chunk extensions and trailer fields are skipped unread"},
      {"a trailer line without a colon",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\njunk\r\n\r\n", kept(200),
       "chunk extensions and trailer fields are skipped unread"},
      {"HTTP/1.0 and Proxy-Connection",
       "HTTP/1.0 200 OK\r\nProxy-Connection: keep-alive\r\nContent-Length: 0\r\n\r\n", closed(200),
       "Proxy-Connection is no standard field: only Connection keeps an HTTP/1.0 connection"},
      {"a chunk line over 4 KiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" + std::string(5000, 'e') +
           "\r\nok\r\n0\r\n\r\n",
       closed(200), "a limit: a chunk-size or trailer line over 4 KiB costs the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Beast's reading of the unsplit bytes is the reference for its other feedings. A difference
    // there would point to the way beast feeds the parser, not to the answer.
    const Outcome whole = beast({c.bytes});
    for (const auto& pieces : feedings(c.bytes)) {
      const Outcome o = own(pieces);
      const Outcome b = beast(pieces);
      // Checked against the table first, so that a change in the own reading is reported as such
      // and not as a disagreement with Beast.
      ASSERT_EQ(o, c.own) << pieces.size() << " pieces, the first " << pieces[0].size() << " bytes";
      ASSERT_EQ(b, whole) << pieces.size() << " pieces, the first " << pieces[0].size() << " bytes";
      // A null differs demands equality in full, for each way of feeding the bytes.
      if (c.differs == nullptr) {
        ASSERT_EQ(o, b) << "Beast";
      } else {
        // A listed difference has to be real. If a Beast update or a change to the client makes
        // the two agree, the test fails here and prints the reason that no longer holds, so the
        // table cannot go stale unnoticed.
        ASSERT_NE(o, b) << "Beast agrees now: " << c.differs;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::http
