// The tokens of the host language. The language is line-oriented: the end of a line is a token,
// and keywords and names are told apart without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/SyntaxError.h"

namespace dare::script {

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
