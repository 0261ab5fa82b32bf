#pragma once

// Page templates: a piece of a page written as one piece of markup with named holes, split
// into literal runs and holes when the program is compiled, and written into a Writer as it
// goes, the runs with Raw and each value the way its hole says. Nothing of the piece is
// assembled in memory; the bytes are those of the same Raw and Text calls written by hand.
//
//   html::Write<R"(<a href="/agents/{id:path}">{hostname}</a>)">(
//       w, html::Arg<"id">(agent.ID), html::Arg<"hostname">(agent.Hostname));
//
// A hole is a name in braces (a letter, then letters, digits and '_') and, after a colon, how
// its value goes in; a hole without one is text:
//   {name}       text, escaped by Writer::Text for element text and attribute values. The value
//                is a string (anything that converts to std::string_view) or a formatter, a
//                callable f(std::string&) that appends the text to a scratch string.
//   {name:path}  one segment of a URL path: percent-escaped as text::PercentEncode does with
//                text::PathSegmentBytes, then escaped as text. Segments of letters, digits and
//                "-._~" go in as they stand. The value is a string.
//   {name:html}  markup, unescaped: a string of the page's own constant markup (Writer::Raw;
//                never a value from outside), a Component (rendered into the same Writer) or a
//                render callback f(Writer&), for a nested piece, a list or a piece shown only
//                sometimes.
// "{{" and "}}" are a literal '{' and '}'; any other brace is an error.
//
// Values are matched to holes by name when the call is compiled: every hole needs an Arg of
// its name whose value fits the hole's kind, and every Arg a hole; a name may be used by more
// than one hole (an ID as text and as a path segment). A template that breaks these rules, or
// is not well formed, stops the compilation with a static_assert saying which rule.
//
// Values are formatted and written when their hole is reached, in the order of the template.
// A formatter's text goes through a scratch string: Write with a scratch argument clears and
// reuses the caller's (a loop over rows allocates it once), without one a formatter gets a
// string of its own. The scratch is in use only while one formatted value is written, so
// templates nested through html holes may share it.
//
// An Arg refers to its value and does not copy it: build Args inside the Write call. Write
// holds no state of its own; like the Writer, one call serves one page on one thread.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/html/component.hpp"
#include "platform/html/writer.hpp"

namespace vantrel::html {

// TemplateText is a string literal passed as a template argument: a template or a hole's name.
template <std::size_t N>
struct TemplateText {
  char Chars[N]{};

  // Implicit, so that a literal converts.
  constexpr TemplateText(const char (&text)[N]) {
    for (std::size_t i = 0; i < N; ++i) Chars[i] = text[i];
  }
  constexpr std::string_view View() const { return {Chars, N - 1}; }
};

namespace internal {

enum class PieceKind : unsigned char { Literal, Text, Path, Html };

// Piece is a literal run (Begin and Size in the template's literal bytes) or a hole (Begin and
// Size of its name in the template's source).
struct Piece {
  PieceKind Kind = PieceKind::Literal;
  std::size_t Begin = 0;
  std::size_t Size = 0;
};

enum class Fault : unsigned char { None, UnclosedHole, StrayClose, BadName, UnknownKind };

struct Parsed {
  Fault Problem = Fault::None;
  std::size_t Pieces = 0;  // how many pieces (adjacent literal bytes form one)
  std::size_t Bytes = 0;   // how many literal bytes, escapes resolved
};

constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isNameChar(char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

// find is string_view::find by index: g++ 12 cannot evaluate the library's, which compares a
// pointer into the template argument with null, at compile time in a sanitizer build.
constexpr std::size_t find(std::string_view s, char c, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

constexpr bool isName(std::string_view name) {
  if (name.empty() || !isLetter(name.front())) return false;
  for (char c : name) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

// parse splits source into pieces and literal bytes; with null outputs it only counts them,
// so the caller can size the arrays it then fills. It stops at the first fault.
constexpr Parsed parse(std::string_view source, Piece* pieces, char* bytes) {
  Parsed out;
  bool inLiteral = false;  // the last piece is a literal that the next literal byte extends
  auto literal = [&](char c) {
    if (!inLiteral) {
      if (pieces) pieces[out.Pieces] = Piece{PieceKind::Literal, out.Bytes, 0};
      ++out.Pieces;
      inLiteral = true;
    }
    if (pieces) ++pieces[out.Pieces - 1].Size;
    if (bytes) bytes[out.Bytes] = c;
    ++out.Bytes;
  };
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    const bool doubled = i + 1 < source.size() && source[i + 1] == c;
    if (c == '}') {
      if (!doubled) return Parsed{Fault::StrayClose, out.Pieces, out.Bytes};
      literal(c);
      ++i;
      continue;
    }
    if (c != '{') {
      literal(c);
      continue;
    }
    if (doubled) {
      literal(c);
      ++i;
      continue;
    }
    const std::size_t close = find(source, '}', i + 1);
    if (close == std::string_view::npos) return Parsed{Fault::UnclosedHole, out.Pieces, out.Bytes};
    const std::string_view inside = source.substr(i + 1, close - i - 1);
    const std::size_t colon = find(inside, ':');
    const std::string_view name = inside.substr(0, colon);
    if (!isName(name)) return Parsed{Fault::BadName, out.Pieces, out.Bytes};
    PieceKind kind = PieceKind::Text;
    if (colon != std::string_view::npos) {
      const std::string_view how = inside.substr(colon + 1);
      if (how == "path") {
        kind = PieceKind::Path;
      } else if (how == "html") {
        kind = PieceKind::Html;
      } else {
        return Parsed{Fault::UnknownKind, out.Pieces, out.Bytes};
      }
    }
    if (pieces) pieces[out.Pieces] = Piece{kind, i + 1, name.size()};
    ++out.Pieces;
    inLiteral = false;
    i = close;
  }
  return out;
}

// Compiled is a template split once per distinct text, at compile time.
template <TemplateText Source>
struct Compiled {
  static constexpr Parsed Outline = parse(Source.View(), nullptr, nullptr);
  static_assert(Outline.Problem != Fault::UnclosedHole,
                "html template: a '{' opens a hole that no '}' closes (\"{{\" is a literal '{')");
  static_assert(Outline.Problem != Fault::StrayClose,
                "html template: a '}' closes no hole (\"}}\" is a literal '}')");
  static_assert(Outline.Problem != Fault::BadName,
                "html template: a hole's name is not a letter followed by letters, digits and '_'");
  static_assert(Outline.Problem != Fault::UnknownKind,
                "html template: a hole's kind is not path or html (text has no suffix)");

  struct Split {
    std::array<Piece, Outline.Pieces> Pieces{};
    std::array<char, Outline.Bytes> Bytes{};
  };
  static constexpr Split Runs = [] {
    Split s;
    parse(Source.View(), s.Pieces.data(), s.Bytes.data());
    return s;
  }();

  static constexpr std::string_view holeName(const Piece& p) { return Source.View().substr(p.Begin, p.Size); }
};

template <TemplateText Label, class T>
struct NamedValue {
  using Type = T;
  static constexpr std::string_view Name = Label.View();
  const T& Value;
};

template <class V>
inline constexpr bool isNamedValue = false;
template <TemplateText Label, class T>
inline constexpr bool isNamedValue<NamedValue<Label, T>> = true;

template <class T>
concept StringValue = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept Formatter = !StringValue<T> && std::is_invocable_v<const T&, std::string&>;
template <class T>
concept Renderer = !StringValue<T> && std::is_invocable_v<const T&, Writer&>;

// takes tells whether a hole of kind takes a value of type T.
template <class T>
constexpr bool takes(PieceKind kind) {
  switch (kind) {
    case PieceKind::Text:
      return StringValue<T> || Formatter<T>;
    case PieceKind::Path:
      return StringValue<T>;
    case PieceKind::Html:
      return StringValue<T> || std::is_same_v<T, Component> || Renderer<T>;
    case PieceKind::Literal:
      return false;
  }
  return false;
}

enum class Mismatch : unsigned char {
  None,
  HoleWithoutValue,
  ValueWithoutHole,
  NameTwice,
  WrongKind,
};

// fits is, for each kind of piece, whether a hole of that kind takes a value of type T.
template <class T>
constexpr std::array<bool, 4> fits() {
  return {takes<T>(PieceKind::Literal), takes<T>(PieceKind::Text), takes<T>(PieceKind::Path),
          takes<T>(PieceKind::Html)};
}

template <std::size_t N>
constexpr std::size_t indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return N;
}

// match is how the values fit the holes of Source: the first rule broken, or None.
template <TemplateText Source, class... Values>
consteval Mismatch match() {
  using C = Compiled<Source>;
  constexpr std::size_t n = sizeof...(Values);
  constexpr std::array<std::string_view, n> names{Values::Name...};
  constexpr std::array<std::array<bool, 4>, n> kinds{fits<typename Values::Type>()...};
  for (std::size_t i = 0; i < n; ++i) {
    if (indexOf(names, names[i]) != i) return Mismatch::NameTwice;
  }
  // A misspelt name leaves a hole without a value too; the name is what to point at.
  std::array<bool, n> used{};
  Mismatch hole = Mismatch::None;
  for (const Piece& p : C::Runs.Pieces) {
    if (p.Kind == PieceKind::Literal) continue;
    const std::size_t at = indexOf(names, C::holeName(p));
    if (at == n) {
      if (hole == Mismatch::None) hole = Mismatch::HoleWithoutValue;
      continue;
    }
    used[at] = true;
    if (!kinds[at][static_cast<std::size_t>(p.Kind)] && hole == Mismatch::None) {
      hole = Mismatch::WrongKind;
    }
  }
  for (bool u : used) {
    if (!u) return Mismatch::ValueWithoutHole;
  }
  return hole;
}

// writePathSegment is how a {name:path} hole writes its value.
void writePathSegment(Writer& w, std::string_view segment);

template <PieceKind Kind, class T>
inline void writeHole(Writer& w, std::string* scratch, const T& value) {
  if constexpr (Kind == PieceKind::Text) {
    if constexpr (StringValue<T>) {
      w.Text(value);
    } else {
      scratch->clear();
      value(*scratch);
      w.Text(*scratch);
    }
  } else if constexpr (Kind == PieceKind::Path) {
    writePathSegment(w, value);
  } else if constexpr (Kind == PieceKind::Html) {
    if constexpr (StringValue<T>) {
      w.Raw(value);
    } else if constexpr (std::is_same_v<T, Component>) {
      (void)value.Render(w);  // a failure stays latched in w
    } else {
      value(w);
    }
  }
}

template <class C, std::size_t I, class... Values>
inline void writePiece(Writer& w, std::string* scratch, const Values&... values) {
  constexpr Piece piece = C::Runs.Pieces[I];
  if constexpr (piece.Kind == PieceKind::Literal) {
    w.Raw(std::string_view(C::Runs.Bytes.data() + piece.Begin, piece.Size));
  } else {
    constexpr std::array<std::string_view, sizeof...(Values)> names{Values::Name...};
    constexpr std::size_t at = indexOf(names, C::holeName(piece));
    writeHole<piece.Kind>(w, scratch, std::get<at>(std::tie(values...)).Value);
  }
}

template <TemplateText Source, class... Values>
inline void write(Writer& w, std::string* scratch, const Values&... values) {
  using C = Compiled<Source>;
  constexpr bool wellFormed = C::Outline.Problem == Fault::None;  // else Compiled has said why
  constexpr Mismatch mismatch = wellFormed ? match<Source, Values...>() : Mismatch::None;
  static_assert(mismatch != Mismatch::HoleWithoutValue,
                "html::Write: a hole of the template has no Arg of its name");
  static_assert(mismatch != Mismatch::ValueWithoutHole,
                "html::Write: an Arg's name is the name of no hole of the template");
  static_assert(mismatch != Mismatch::NameTwice, "html::Write: two Args have the same name");
  static_assert(mismatch != Mismatch::WrongKind,
                "html::Write: an Arg's value does not fit its hole (text: a string or "
                "f(std::string&); path: a string; html: a string, a Component or f(Writer&))");
  if constexpr (wellFormed && mismatch == Mismatch::None) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (writePiece<C, I>(w, scratch, values...), ...);
    }(std::make_index_sequence<C::Runs.Pieces.size()>{});
  }
}

}  // namespace internal

// Arg names a value for the holes of that name; see the top of this file.
template <TemplateText Name, class T>
internal::NamedValue<Name, T> Arg(const T& value) {
  return {value};
}

// Write writes the template Source into w with values in its holes. A failure of w's sink is
// latched in w, which then writes nothing more.
template <TemplateText Source, class... Values>
  requires(internal::isNamedValue<Values> && ...)
inline void Write(Writer& w, const Values&... values) {
  if constexpr ((internal::Formatter<typename Values::Type> || ...)) {
    std::string scratch;
    internal::write<Source>(w, &scratch, values...);
  } else {
    internal::write<Source>(w, nullptr, values...);
  }
}

// Write with scratch writes formatted values through scratch, which it leaves holding the
// last of them.
template <TemplateText Source, class... Values>
  requires(internal::isNamedValue<Values> && ...)
inline void Write(Writer& w, std::string& scratch, const Values&... values) {
  internal::write<Source>(w, &scratch, values...);
}

}  // namespace vantrel::html
