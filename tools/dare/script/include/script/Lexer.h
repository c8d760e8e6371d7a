// The tokens of the host language. The language is line-oriented: the end of a line is a token,
// and keywords and names are told apart without regard to case.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dare::script {

struct SourcePosition {
  int line = 0;
  int column = 0;  // counted in characters, from 1
};

// A script that does not lex or parse, or names something that does not exist.
class SyntaxError : public std::runtime_error {
 public:
  SyntaxError(SourcePosition position, const std::string& message, bool atEndOfSource = false)
      : std::runtime_error(message), position(position), atEndOfSource(atEndOfSource) {}
  SourcePosition position;
  bool atEndOfSource;  // found at the end: more lines could complete the script
};

enum class TokenKind {
  Identifier,
  IntegerLiteral,
  UInt64Literal,
  DoubleLiteral,
  StringLiteral,
  // Keywords.
  And,
  As,
  ByRef,
  Case,
  Catch,
  Const,
  Continue,
  Dim,
  Do,
  Each,
  Else,
  ElseIf,
  End,
  Exit,
  False,
  Finally,
  For,
  Function,
  If,
  In,
  Is,
  IsA,
  Loop,
  Mod,
  New,
  Next,
  Nil,
  Not,
  Or,
  Print,
  Quit,
  Raise,
  Redim,
  Return,
  Select,
  Step,
  Sub,
  Then,
  To,
  True,
  Try,
  Until,
  Wend,
  While,
  // Operators and punctuation.
  Plus,
  Minus,
  Star,
  Slash,
  Backslash,
  Equal,
  NotEqual,
  Less,
  Greater,
  LessEqual,
  GreaterEqual,
  LeftParen,
  RightParen,
  Comma,
  Dot,
  EndOfLine,
  EndOfFile,
};

struct Token {
  TokenKind kind;
  SourcePosition position;
  std::string text;  // as written; a string literal's text without its quotes, doubled quotes made single
  uint64_t integer = 0;
  double real = 0;

  bool isKeyword() const { return kind >= TokenKind::And && kind <= TokenKind::While; }
  // How a diagnostic names the token: "'Then'", "end of line".
  std::string describe() const;
};

// Splits a whole script into tokens, numbering lines from `firstLine`; the last is EndOfFile.
// Throws SyntaxError.
std::vector<Token> tokenize(std::string_view source, int firstLine = 1);

}  // namespace dare::script
