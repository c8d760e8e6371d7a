#include "script/Lexer.h"

#include <DareHost.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

namespace dare::script {
namespace {

constexpr std::array<std::pair<std::string_view, TokenKind>, 44> kKeywords{{
    {"and", TokenKind::And},            {"as", TokenKind::As},              {"byref", TokenKind::ByRef},
    {"case", TokenKind::Case},          {"catch", TokenKind::Catch},        {"const", TokenKind::Const},
    {"continue", TokenKind::Continue},  {"dim", TokenKind::Dim},            {"do", TokenKind::Do},
    {"each", TokenKind::Each},          {"else", TokenKind::Else},          {"elseif", TokenKind::ElseIf},
    {"end", TokenKind::End},            {"exit", TokenKind::Exit},          {"false", TokenKind::False},
    {"finally", TokenKind::Finally},    {"for", TokenKind::For},            {"function", TokenKind::Function},
    {"if", TokenKind::If},              {"in", TokenKind::In},              {"is", TokenKind::Is},
    {"isa", TokenKind::IsA},            {"loop", TokenKind::Loop},          {"mod", TokenKind::Mod},
    {"new", TokenKind::New},            {"next", TokenKind::Next},          {"nil", TokenKind::Nil},
    {"not", TokenKind::Not},            {"or", TokenKind::Or},              {"print", TokenKind::Print},
    {"quit", TokenKind::Quit},          {"raise", TokenKind::Raise},        {"redim", TokenKind::Redim},
    {"return", TokenKind::Return},      {"select", TokenKind::Select},      {"step", TokenKind::Step},
    {"sub", TokenKind::Sub},            {"then", TokenKind::Then},          {"to", TokenKind::To},
    {"true", TokenKind::True},          {"try", TokenKind::Try},            {"until", TokenKind::Until},
    {"wend", TokenKind::Wend},          {"while", TokenKind::While},
}};

// Plain ASCII ranges, independent of the locale. A byte of 0x80 or above matches none of them, so
// a letter such as é cannot be part of a name.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNamePart(char c) { return isNameStart(c) || isDigit(c); }

class Lexer {
 public:
  // A UTF-8 byte-order mark before the first line is no part of the script.
  Lexer(std::string_view source, int firstLine)
      : source_(source), at_(firstLine == 1 && source.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0), line_(firstLine) {}

  std::vector<Token> run() {
    std::vector<Token> tokens;
    while (true) {
      skipBlanksAndComments();
      // Taken after the blanks are gone, so that the token's position is that of its own first
      // character.
      const SourcePosition start = here();
      if (at_ >= source_.size()) {
        tokens.push_back(Token{TokenKind::EndOfFile, start, ""});
        return tokens;
      }
      tokens.push_back(next(start));
    }
  }

 private:
  SourcePosition here() const { return SourcePosition{line_, column_}; }
  // Past the end this gives '\0', which is no digit, letter or symbol, so the loops that scan
  // numbers and names stop there without a bounds test of their own.
  char peek(size_t ahead = 0) const { return at_ + ahead < source_.size() ? source_[at_ + ahead] : '\0'; }

  // Moves past one byte, which it answers; a UTF-8 continuation byte does not start a new column.
  char advance() {
    const char c = source_[at_++];
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column_;
    }
    return c;
  }

  void skipBlanksAndComments() {
    while (at_ < source_.size()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || (c == '\r' && peek(1) == '\n')) {
        advance();
      } else if (c == '\'' || (c == '/' && peek(1) == '/')) {
        while (at_ < source_.size() && peek() != '\n') {
          advance();
        }
      } else if (c == '_' && endsItsLine()) {
        // The line goes on on the next one: the end of this one is no token.
        while (at_ < source_.size() && advance() != '\n') {
        }
      } else {
        return;
      }
    }
  }

  // Whether what follows the character here up to the end of its line is blanks or a comment:
  // then a `_` that begins a token continues the line.
  bool endsItsLine() const {
    size_t ahead = 1;
    while (peek(ahead) == ' ' || peek(ahead) == '\t' || (peek(ahead) == '\r' && peek(ahead + 1) == '\n')) {
      ++ahead;
    }
    const char c = peek(ahead);
    return at_ + ahead >= source_.size() || c == '\n' || c == '\'' || (c == '/' && peek(ahead + 1) == '/');
  }

  Token next(SourcePosition start) {
    const size_t begin = at_;
    const char c = peek();
    if (c == '\n') {
      advance();
      return Token{TokenKind::EndOfLine, start, "\n"};
    }
    if (isDigit(c)) {
      return number(start);
    }
    if (c == '"') {
      return string(start);
    }
    if (isNameStart(c)) {
      while (isNamePart(peek())) {
        advance();
      }
      const std::string_view text = source_.substr(begin, at_ - begin);
      for (const auto& [keyword, kind] : kKeywords) {
        if (host::SameName(text, keyword)) {
          return Token{kind, start, std::string(text)};
        }
      }
      return Token{TokenKind::Identifier, start, std::string(text)};
    }
    return punctuation(start);
  }

  Token number(SourcePosition start) {
    const size_t begin = at_;
    while (isDigit(peek())) {
      advance();
    }
    bool real = false;
    // A point belongs to the number only when a digit follows: `1.5` is one token, while `1.` is
    // the integer 1 and a Dot.
    if (peek() == '.' && isDigit(peek(1))) {
      real = true;
      advance();
      while (isDigit(peek())) {
        advance();
      }
    }
    // Looks up to two bytes past the 'e' before taking it: `2e5` and `2e-5` are Doubles. In `2e`
    // or `2e+` the 'e' stays unread and the check for a name character below refuses it. Of the
    // two `advance` calls the first takes the 'e', the second the sign or the first digit.
    if ((peek() == 'e' || peek() == 'E') &&
        (isDigit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && isDigit(peek(2))))) {
      real = true;
      advance();
      advance();
      while (isDigit(peek())) {
        advance();
      }
    }
    if (isNamePart(peek())) {
      throw SyntaxError(here(), "expected a digit or the end of the number, found '" + std::string(1, peek()) + "'");
    }
    Token token{TokenKind::IntegerLiteral, start, std::string(source_.substr(begin, at_ - begin))};
    const char* first = token.text.data();
    const char* last = first + token.text.size();
    if (real) {
      token.kind = TokenKind::DoubleLiteral;
      if (std::from_chars(first, last, token.real).ec != std::errc{}) {
        throw SyntaxError(start, "number out of range: " + token.text);
      }
      return token;
    }
    if (std::from_chars(first, last, token.integer).ec != std::errc{}) {
      throw SyntaxError(start, "number out of range: " + token.text);
    }
    // Where pointers have 64 bits, 9223372036854775807 is still an Integer and 9223372036854775808
    // becomes a UInt64; 18446744073709551616 no longer fits 64 bits and has been refused above.
    if (token.integer > static_cast<uint64_t>(INTPTR_MAX)) {
      token.kind = TokenKind::UInt64Literal;
    }
    return token;
  }

  Token string(SourcePosition start) {
    advance();  // the opening quote
    std::string text;
    while (true) {
      if (at_ >= source_.size() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) {
        throw SyntaxError(start, "expected '\"' to end the string, found end of line");
      }
      if (peek() == '"') {
        advance();
        // A doubled quote stands for one: for `"a""b"` the second quote is skipped here, the third
        // is appended below, and the text becomes a"b. A quote followed by anything else ends the
        // string.
        if (peek() != '"') {
          return Token{TokenKind::StringLiteral, start, std::move(text)};
        }
      }
      text += peek();
      advance();
    }
  }

  Token punctuation(SourcePosition start) {
    struct Symbol {
      std::string_view text;
      TokenKind kind;
    };
    // Two-character symbols first, so that "<=" is not read as "<".
    static constexpr std::array<Symbol, 15> kSymbols{{
        {"<>", TokenKind::NotEqual},
        {"<=", TokenKind::LessEqual},
        {">=", TokenKind::GreaterEqual},
        {"+", TokenKind::Plus},
        {"-", TokenKind::Minus},
        {"*", TokenKind::Star},
        {"/", TokenKind::Slash},
        {"\\", TokenKind::Backslash},
        {"=", TokenKind::Equal},
        {"<", TokenKind::Less},
        {">", TokenKind::Greater},
        {"(", TokenKind::LeftParen},
        {")", TokenKind::RightParen},
        {",", TokenKind::Comma},
        {".", TokenKind::Dot},
    }};
    for (const Symbol& symbol : kSymbols) {
      if (source_.substr(at_, symbol.text.size()) == symbol.text) {
        for (size_t i = 0; i < symbol.text.size(); ++i) {
          advance();
        }
        return Token{symbol.kind, start, std::string(symbol.text)};
      }
    }
    // Takes the continuation bytes along with the first byte, so that the message shows a whole
    // character and not a piece of one.
    const size_t begin = at_;
    advance();
    while (at_ < source_.size() && (static_cast<unsigned char>(peek()) & 0xC0) == 0x80) {
      advance();
    }
    throw SyntaxError(start, "unexpected " + describeCharacter(source_.substr(begin, at_ - begin)));
  }

  // The character as a diagnostic names it: itself in quotes when it shows, its code point when
  // it does not (a control, a format character, a space other than ' '), its first byte when
  // the bytes are no UTF-8.
  static std::string describeCharacter(std::string_view bytes) {
    int32_t length = 0;
    UChar32 c;
    U8_NEXT(bytes.data(), length, static_cast<int32_t>(bytes.size()), c);
    char text[32];
    if (c < 0) {
      std::snprintf(text, sizeof text, "byte 0x%02X", static_cast<unsigned char>(bytes[0]));
    } else if (u_isgraph(c)) {
      return "character '" + std::string(bytes.substr(0, static_cast<size_t>(length))) + "'";
    } else {
      std::snprintf(text, sizeof text, "character U+%04X", static_cast<unsigned>(c));
    }
    return text;
  }

  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

  std::string_view source_;
  size_t at_;
  int line_;
  int column_ = 1;
};

}  // namespace

std::string Token::describe() const {
  // The text of an EndOfLine token is a line feed and that of EndOfFile is empty, so both get
  // words instead. A string's text lacks its quotes, which are put back here.
  switch (kind) {
    case TokenKind::EndOfLine:
      return "end of line";
    case TokenKind::EndOfFile:
      return "end of file";
    case TokenKind::StringLiteral:
      return "the string \"" + text + "\"";
    default:
      return "'" + text + "'";
  }
}

std::vector<Token> tokenize(std::string_view source, int firstLine) { return Lexer(source, firstLine).run(); }

}  // namespace dare::script
