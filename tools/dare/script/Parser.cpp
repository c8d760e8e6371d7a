#include "script/Parser.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "script/Names.h"

namespace dare::script {
namespace {

template <class Node>
ExpressionPtr makeExpression(SourcePosition position, Node node) {
  return std::make_unique<Expression>(position, std::move(node));
}

template <class Node>
StatementPtr makeStatement(SourcePosition position, Node node) {
  return std::make_unique<Statement>(Statement{position, std::move(node)});
}

struct BuiltIn {
  std::string_view name;
  BuiltInFunction function;
  size_t parameterCount;  // those without parameters may be written without parentheses
};

constexpr std::array<BuiltIn, 13> kBuiltIns{{
    {"Str", BuiltInFunction::Str, 1},
    {"Val", BuiltInFunction::Val, 1},
    {"Len", BuiltInFunction::Len, 1},
    {"Chr", BuiltInFunction::Chr, 1},
    {"Asc", BuiltInFunction::Asc, 1},
    {"Hex", BuiltInFunction::Hex, 1},
    {"Args", BuiltInFunction::Args, 1},
    {"ArgCount", BuiltInFunction::ArgCount, 0},
    {"GetFolderItem", BuiltInFunction::GetFolderItem, 1},
    {"GetTemporaryFolderItem", BuiltInFunction::GetTemporaryFolderItem, 0},
    {"WaitForNotification", BuiltInFunction::WaitForNotification, 2},
    {"ListenOnLoopback", BuiltInFunction::ListenOnLoopback, 0},
    {"ConnectToLoopback", BuiltInFunction::ConnectToLoopback, 1},
}};

class Parser {
 public:
  // Interactive: a bare expression at the top level is a statement that shows its value.
  Parser(std::vector<Token> tokens, Program& program, bool interactive)
      : tokens_(std::move(tokens)), program_(program), interactive_(interactive) {}

  // Statements to the end of the source; the variables they declare at the top level go to the
  // program's main block.
  Block run() {
    Block statements;
    openScope(program_.main);
    parseStatements(statements);
    closeScope();
    if (peek().kind != TokenKind::EndOfFile) {
      fail("a statement");
    }
    return statements;
  }

 private:
  // --- Tokens ---

  const Token& peek(size_t ahead = 0) const { return tokens_[std::min(at_ + ahead, tokens_.size() - 1)]; }
  bool at(TokenKind kind) const { return peek().kind == kind; }
  bool atEndOfStatement() const { return at(TokenKind::EndOfLine) || at(TokenKind::EndOfFile); }

  const Token& advance() {
    const Token& token = peek();
    if (at_ < tokens_.size() - 1) {
      ++at_;
    }
    return token;
  }

  bool accept(TokenKind kind) {
    if (!at(kind)) {
      return false;
    }
    advance();
    return true;
  }

  const Token& expect(TokenKind kind, const std::string& expected) {
    if (!at(kind)) {
      fail(expected);
    }
    return advance();
  }

  // "End If" and "End Try" are named as a whole.
  std::string describeHere() const {
    if (at(TokenKind::End) && (peek(1).kind == TokenKind::If || peek(1).kind == TokenKind::Try)) {
      return "'" + peek().text + " " + peek(1).text + "'";
    }
    return peek().describe();
  }

  [[noreturn]] void fail(const std::string& expected) const {
    throw SyntaxError(peek().position, "expected " + expected + ", found " + describeHere(), at(TokenKind::EndOfFile));
  }

  // --- Nesting ---

  // Blocks, parentheses, argument lists, Not and unary minus each nest one level deeper, for as
  // long as the object lives. The parser, the interpreter and the tree's teardown recurse once
  // per level, so a script that nests deeper than any real program is refused where the level
  // opens, before it could exhaust the stack.
  static constexpr int kMaxNesting = 256;

  class Nesting {
   public:
    explicit Nesting(Parser& parser) : parser_(parser) {
      if (parser_.nesting_ == kMaxNesting) {
        throw SyntaxError(parser_.peek().position, "nested deeper than " + std::to_string(kMaxNesting) + " levels");
      }
      ++parser_.nesting_;
    }
    ~Nesting() { --parser_.nesting_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser& parser_;
  };

  // --- Names ---

  void openScope(Block& block) { scopes_.push_back(&block); }
  void closeScope() { scopes_.pop_back(); }

  std::optional<int> findVariable(std::string_view name) const {
    for (const Block* scope : scopes_) {
      for (int slot : scope->declaredSlots) {
        if (namesEqual(program_.variables[slot].name, name)) {
          return slot;
        }
      }
    }
    return std::nullopt;
  }

  int declare(const Token& name, DeclaredType type) {
    if (findVariable(name.text)) {
      throw SyntaxError(name.position, "'" + name.text + "' is already declared");
    }
    if (host::FindClass(name.text) != nullptr) {
      throw SyntaxError(name.position, "'" + name.text + "' is the name of a class");
    }
    const int slot = static_cast<int>(program_.variables.size());
    program_.variables.push_back(Variable{name.text, std::move(type)});
    scopes_.back()->declaredSlots.push_back(slot);
    return slot;
  }

  const host::Class* expectClassName() {
    const Token& name = expect(TokenKind::Identifier, "a class name");
    const host::Class* found = host::FindClass(name.text);
    if (found == nullptr) {
      throw SyntaxError(name.position, "unknown class '" + name.text + "'");
    }
    return found;
  }

  DeclaredType expectTypeName() {
    static constexpr std::array<std::pair<std::string_view, DeclaredType::Kind>, 5> kValueTypes{{
        {"Integer", DeclaredType::Integer},
        {"UInt64", DeclaredType::UInt64},
        {"Double", DeclaredType::Double},
        {"Boolean", DeclaredType::Boolean},
        {"String", DeclaredType::String},
    }};
    const Token& name = expect(TokenKind::Identifier, "a type name");
    for (const auto& [typeName, kind] : kValueTypes) {
      if (namesEqual(name.text, typeName)) {
        return DeclaredType{kind, nullptr};
      }
    }
    const host::Class* found = host::FindClass(name.text);
    if (found == nullptr) {
      throw SyntaxError(name.position, "unknown type '" + name.text + "'");
    }
    return DeclaredType{DeclaredType::Object, found};
  }

  // --- Statements ---

  bool atBlockEnd() const {
    switch (peek().kind) {
      case TokenKind::ElseIf:
      case TokenKind::Else:
      case TokenKind::End:
      case TokenKind::Wend:
      case TokenKind::Next:
      case TokenKind::Catch:
      case TokenKind::Finally:
      case TokenKind::EndOfFile:
        return true;
      default:
        return false;
    }
  }

  // Statements up to the keyword that ends the block, which the caller checks.
  void parseStatements(Block& block) {
    while (true) {
      while (accept(TokenKind::EndOfLine)) {
      }
      if (atBlockEnd()) {
        return;
      }
      const bool topLevel = scopes_.size() == 1;
      block.statements.push_back(interactive_ && topLevel ? parseInteractiveStatement() : parseStatement(false));
      if (!atEndOfStatement()) {
        fail("end of line");
      }
    }
  }

  Block parseBlock() {
    Block block;
    openScope(block);
    parseStatements(block);
    closeScope();
    return block;
  }

  void expectEndOfLine() {
    if (!accept(TokenKind::EndOfLine) && !at(TokenKind::EndOfFile)) {
      fail("end of line");
    }
  }

  static bool startsExpression(TokenKind kind) {
    switch (kind) {
      case TokenKind::Identifier:
      case TokenKind::IntegerLiteral:
      case TokenKind::UInt64Literal:
      case TokenKind::DoubleLiteral:
      case TokenKind::StringLiteral:
      case TokenKind::True:
      case TokenKind::False:
      case TokenKind::Nil:
      case TokenKind::LeftParen:
      case TokenKind::New:
      case TokenKind::Not:
      case TokenKind::Minus:
        return true;
      default:
        return false;
    }
  }

  // A name or member followed by '=' is an assignment, as in a script; any other expression
  // that fills the statement is shown; everything else is an ordinary statement.
  StatementPtr parseInteractiveStatement() {
    if (!startsExpression(peek().kind)) {
      return parseStatement(false);
    }
    const size_t start = at_;
    const SourcePosition position = peek().position;
    try {
      if (at(TokenKind::Identifier)) {
        parsePostfix();
        if (at(TokenKind::Equal)) {
          at_ = start;
          return parseStatement(false);
        }
        at_ = start;
      }
      ExpressionPtr value = parseExpression();
      if (atEndOfStatement()) {
        return makeStatement(position, Show{std::move(value)});
      }
    } catch (const SyntaxError&) {
      // Not an expression: the statement's own parse reports what is wrong.
    }
    at_ = start;
    return parseStatement(false);
  }

  StatementPtr parseStatement(bool onIfLine) {
    // A statement that opens a block cannot follow Then on its line.
    if (!onIfLine) {
      switch (peek().kind) {
        case TokenKind::If:
          return parseIf();
        case TokenKind::While:
          return parseWhile();
        case TokenKind::For:
          return parseFor();
        case TokenKind::Try:
          return parseTry();
        default:
          break;
      }
    }
    const SourcePosition position = peek().position;
    switch (peek().kind) {
      case TokenKind::Dim:
        return parseDim();
      case TokenKind::Raise:
        advance();
        return makeStatement(position, Raise{parseExpression()});
      case TokenKind::Print: {
        advance();
        Print print;
        if (!atEndOfStatement()) {
          print.values = parseExpressionList();
        }
        return makeStatement(position, std::move(print));
      }
      case TokenKind::Identifier:
        return parseAssignmentOrCall();
      default:
        fail(onIfLine ? "a statement that fits on the line of Then" : "a statement");
    }
  }

  StatementPtr parseDim() {
    const SourcePosition position = advance().position;
    const Token& name = expect(TokenKind::Identifier, "a variable name");
    expect(TokenKind::As, "'As'");
    Dim dim{-1, nullptr};
    DeclaredType type;
    if (at(TokenKind::New)) {
      dim.initialValue = parseNew();
      type = DeclaredType{DeclaredType::Object, std::get<NewObject>(dim.initialValue->node).objectClass};
    } else {
      type = expectTypeName();
      if (accept(TokenKind::Equal)) {
        dim.initialValue = parseExpression();
      }
    }
    dim.slot = declare(name, std::move(type));
    return makeStatement(position, std::move(dim));
  }

  StatementPtr parseAssignmentOrCall() {
    const SourcePosition position = peek().position;
    ExpressionPtr target = parsePostfix();
    const bool endsWithParentheses = tokens_[at_ - 1].kind == TokenKind::RightParen;
    if (at(TokenKind::Equal)) {
      if (!std::holds_alternative<VariableRef>(target->node) && !std::holds_alternative<MemberCall>(target->node)) {
        throw SyntaxError(peek().position, "expected a variable or an object's property before '='");
      }
      advance();
      return makeStatement(position, Assignment{std::move(target), parseExpression()});
    }
    Arguments* arguments = nullptr;
    if (auto* call = std::get_if<MemberCall>(&target->node)) {
      arguments = &call->arguments;
    } else if (auto* shared = std::get_if<SharedCall>(&target->node)) {
      arguments = &shared->arguments;
    } else {
      fail("'='");
    }
    // A call as a statement may give its arguments without parentheses.
    if (!endsWithParentheses && !atEndOfStatement()) {
      *arguments = parseExpressionList();
    }
    return makeStatement(position, CallStatement{std::move(target)});
  }

  StatementPtr parseIf() {
    const Nesting nesting(*this);
    const SourcePosition position = advance().position;
    const std::string context = " for the If on line " + std::to_string(position.line);
    If statement;
    ExpressionPtr condition = parseExpression();
    expect(TokenKind::Then, "'Then'");
    if (!atEndOfStatement()) {
      Block body;
      openScope(body);
      body.statements.push_back(parseStatement(true));
      closeScope();
      statement.branches.push_back(If::Branch{std::move(condition), std::move(body)});
      return makeStatement(position, std::move(statement));
    }
    expectEndOfLine();
    statement.branches.push_back(If::Branch{std::move(condition), parseBlock()});
    while (accept(TokenKind::ElseIf)) {
      ExpressionPtr elseIfCondition = parseExpression();
      expect(TokenKind::Then, "'Then'");
      expectEndOfLine();
      statement.branches.push_back(If::Branch{std::move(elseIfCondition), parseBlock()});
    }
    if (accept(TokenKind::Else)) {
      expectEndOfLine();
      statement.otherwise = parseBlock();
      expectEnd(TokenKind::If, "End If" + context);
    } else {
      expectEnd(TokenKind::If, "ElseIf, Else or End If" + context);
    }
    return makeStatement(position, std::move(statement));
  }

  void expectEnd(TokenKind which, const std::string& expected) {
    if (!at(TokenKind::End) || peek(1).kind != which) {
      fail(expected);
    }
    advance();
    advance();
  }

  StatementPtr parseWhile() {
    const Nesting nesting(*this);
    const SourcePosition position = advance().position;
    ExpressionPtr condition = parseExpression();
    expectEndOfLine();
    Block body = parseBlock();
    expect(TokenKind::Wend, "Wend for the While on line " + std::to_string(position.line));
    return makeStatement(position, While{std::move(condition), std::move(body)});
  }

  StatementPtr parseFor() {
    const Nesting nesting(*this);
    const SourcePosition position = advance().position;
    const Token& counter = peek();
    const std::optional<int> slot = counter.kind == TokenKind::Identifier ? findVariable(counter.text) : std::nullopt;
    const DeclaredType::Kind kind = slot ? program_.variables[*slot].type.kind : DeclaredType::Object;
    if (kind != DeclaredType::Integer && kind != DeclaredType::UInt64 && kind != DeclaredType::Double) {
      fail("a numeric variable");
    }
    advance();
    expect(TokenKind::Equal, "'='");
    For statement{*slot, parseExpression(), nullptr, nullptr, {}};
    expect(TokenKind::To, "'To'");
    statement.last = parseExpression();
    if (accept(TokenKind::Step)) {
      statement.step = parseExpression();
    }
    expectEndOfLine();
    statement.body = parseBlock();
    expect(TokenKind::Next, "Next for the For on line " + std::to_string(position.line));
    if (at(TokenKind::Identifier) && findVariable(peek().text) != slot) {
      fail("'" + counter.text + "' or end of line");
    }
    accept(TokenKind::Identifier);
    return makeStatement(position, std::move(statement));
  }

  StatementPtr parseTry() {
    const Nesting nesting(*this);
    const SourcePosition position = advance().position;
    const std::string context = " for the Try on line " + std::to_string(position.line);
    expectEndOfLine();
    Try statement{parseBlock(), {}, std::nullopt};
    while (accept(TokenKind::Catch)) {
      Try::Catch clause;
      openScope(clause.body);
      if (at(TokenKind::Identifier)) {
        const Token& name = advance();
        expect(TokenKind::As, "'As'");
        clause.slot = declare(name, DeclaredType{DeclaredType::Object, expectClassName()});
      }
      expectEndOfLine();
      parseStatements(clause.body);
      closeScope();
      statement.catches.push_back(std::move(clause));
    }
    if (accept(TokenKind::Finally)) {
      expectEndOfLine();
      statement.finally = parseBlock();
      expectEnd(TokenKind::Try, "End Try" + context);
    } else {
      expectEnd(TokenKind::Try, "Catch, Finally or End Try" + context);
    }
    return makeStatement(position, std::move(statement));
  }

  // --- Expressions, from the loosest binding operator to the tightest ---

  ExpressionPtr parseExpression() { return parseOr(); }

  Arguments parseExpressionList() {
    Arguments list;
    do {
      list.push_back(parseExpression());
    } while (accept(TokenKind::Comma));
    return list;
  }

  template <size_t N>
  ExpressionPtr parseLeftAssociative(const std::array<std::pair<TokenKind, Binary::Operator>, N>& operators,
                                     ExpressionPtr (Parser::*operand)()) {
    ExpressionPtr left = (this->*operand)();
    while (true) {
      const auto found = std::ranges::find(operators, peek().kind, &std::pair<TokenKind, Binary::Operator>::first);
      if (found == operators.end()) {
        return left;
      }
      const SourcePosition position = advance().position;
      left = makeExpression(position, Binary{found->second, std::move(left), (this->*operand)()});
    }
  }

  ExpressionPtr parseOr() {
    static constexpr std::array<std::pair<TokenKind, Binary::Operator>, 1> kOperators{{{TokenKind::Or, Binary::Or}}};
    return parseLeftAssociative(kOperators, &Parser::parseAnd);
  }

  ExpressionPtr parseAnd() {
    static constexpr std::array<std::pair<TokenKind, Binary::Operator>, 1> kOperators{{{TokenKind::And, Binary::And}}};
    return parseLeftAssociative(kOperators, &Parser::parseNot);
  }

  ExpressionPtr parseNot() {
    if (at(TokenKind::Not)) {
      const Nesting nesting(*this);
      const SourcePosition position = advance().position;
      return makeExpression(position, Unary{Unary::Not, parseNot()});
    }
    return parseComparison();
  }

  ExpressionPtr parseComparison() {
    static constexpr std::array<std::pair<TokenKind, Binary::Operator>, 7> kOperators{{
        {TokenKind::Equal, Binary::Equal},
        {TokenKind::NotEqual, Binary::NotEqual},
        {TokenKind::Less, Binary::Less},
        {TokenKind::Greater, Binary::Greater},
        {TokenKind::LessEqual, Binary::LessEqual},
        {TokenKind::GreaterEqual, Binary::GreaterEqual},
        {TokenKind::Is, Binary::Is},
    }};
    ExpressionPtr left = parseAdditive();
    while (true) {
      const SourcePosition position = peek().position;
      if (accept(TokenKind::IsA)) {
        left = makeExpression(position, IsA{std::move(left), expectClassName()});
        continue;
      }
      const auto found = std::ranges::find(kOperators, peek().kind, &std::pair<TokenKind, Binary::Operator>::first);
      if (found == kOperators.end()) {
        return left;
      }
      advance();
      left = makeExpression(position, Binary{found->second, std::move(left), parseAdditive()});
    }
  }

  ExpressionPtr parseAdditive() {
    static constexpr std::array<std::pair<TokenKind, Binary::Operator>, 2> kOperators{{
        {TokenKind::Plus, Binary::Add},
        {TokenKind::Minus, Binary::Subtract},
    }};
    return parseLeftAssociative(kOperators, &Parser::parseMultiplicative);
  }

  ExpressionPtr parseMultiplicative() {
    static constexpr std::array<std::pair<TokenKind, Binary::Operator>, 4> kOperators{{
        {TokenKind::Star, Binary::Multiply},
        {TokenKind::Slash, Binary::Divide},
        {TokenKind::Backslash, Binary::IntegerDivide},
        {TokenKind::Mod, Binary::Modulo},
    }};
    return parseLeftAssociative(kOperators, &Parser::parseUnary);
  }

  ExpressionPtr parseUnary() {
    if (at(TokenKind::Minus)) {
      const Nesting nesting(*this);
      const SourcePosition position = advance().position;
      return makeExpression(position, Unary{Unary::Negate, parseUnary()});
    }
    return parsePostfix();
  }

  Arguments parseArguments() {
    const Nesting nesting(*this);
    expect(TokenKind::LeftParen, "'('");
    Arguments arguments;
    if (accept(TokenKind::RightParen)) {
      return arguments;
    }
    arguments = parseExpressionList();
    expect(TokenKind::RightParen, "',' or ')'");
    return arguments;
  }

  std::string expectMemberName() {
    if (!at(TokenKind::Identifier) && !peek().isKeyword()) {
      fail("a method or property name after '.'");
    }
    return advance().text;
  }

  // A primary expression and the members and calls chained to it.
  ExpressionPtr parsePostfix() {
    ExpressionPtr expression = parsePrimary();
    while (at(TokenKind::Dot)) {
      const SourcePosition position = advance().position;
      std::string member = expectMemberName();
      Arguments arguments = at(TokenKind::LeftParen) ? parseArguments() : Arguments{};
      expression = makeExpression(position, MemberCall{std::move(expression), std::move(member), std::move(arguments)});
    }
    return expression;
  }

  ExpressionPtr parseNew() {
    const SourcePosition position = advance().position;
    const host::Class* objectClass = expectClassName();
    Arguments arguments = at(TokenKind::LeftParen) ? parseArguments() : Arguments{};
    return makeExpression(position, NewObject{objectClass, std::move(arguments)});
  }

  ExpressionPtr parsePrimary() {
    const Token& token = peek();
    const SourcePosition position = token.position;
    switch (token.kind) {
      case TokenKind::IntegerLiteral:
        advance();
        return makeExpression(position, Literal{static_cast<RBInteger>(token.integer)});
      case TokenKind::UInt64Literal:
        advance();
        return makeExpression(position, Literal{token.integer});
      case TokenKind::DoubleLiteral:
        advance();
        return makeExpression(position, Literal{token.real});
      case TokenKind::StringLiteral:
        advance();
        return makeExpression(position, Literal{token.text});
      case TokenKind::True:
      case TokenKind::False:
        advance();
        return makeExpression(position, Literal{token.kind == TokenKind::True});
      case TokenKind::Nil:
        advance();
        return makeExpression(position, Literal{nullptr});
      case TokenKind::LeftParen: {
        const Nesting nesting(*this);
        advance();
        ExpressionPtr inner = parseExpression();
        expect(TokenKind::RightParen, "')'");
        return inner;
      }
      case TokenKind::New:
        return parseNew();
      case TokenKind::Identifier:
        return parseName();
      default:
        fail("an expression");
    }
  }

  ExpressionPtr parseBuiltInCall(const Token& name, const BuiltIn& builtIn) {
    Arguments arguments;
    if (builtIn.parameterCount > 0 || at(TokenKind::LeftParen)) {
      arguments = parseArguments();
    }
    if (arguments.size() != builtIn.parameterCount) {
      throw SyntaxError(name.position, std::string(builtIn.name) + " takes " + std::to_string(builtIn.parameterCount) +
                                           (builtIn.parameterCount == 1 ? " argument" : " arguments"));
    }
    return makeExpression(name.position, BuiltInCall{builtIn.function, std::move(arguments)});
  }

  // A variable, a class followed by one of its shared methods, or a built-in function.
  ExpressionPtr parseName() {
    const Token& name = advance();
    if (std::optional<int> slot = findVariable(name.text)) {
      return makeExpression(name.position, VariableRef{*slot});
    }
    const host::Class* owner = host::FindClass(name.text);
    if (owner == nullptr) {
      const auto builtIn = std::ranges::find_if(kBuiltIns, [&](const BuiltIn& b) { return namesEqual(b.name, name.text); });
      if (builtIn == kBuiltIns.end()) {
        throw SyntaxError(name.position, "unknown name '" + name.text + "'");
      }
      return parseBuiltInCall(name, *builtIn);
    }
    expect(TokenKind::Dot, "'.' and a shared method of " + name.text);
    std::string member = expectMemberName();
    Arguments arguments = at(TokenKind::LeftParen) ? parseArguments() : Arguments{};
    return makeExpression(name.position, SharedCall{owner, std::move(member), std::move(arguments)});
  }

  std::vector<Token> tokens_;
  size_t at_ = 0;
  Program& program_;
  const bool interactive_;
  std::vector<Block*> scopes_;
  int nesting_ = 0;
};

}  // namespace

Program parse(std::string_view source) {
  Program program;
  Block statements = Parser(tokenize(source), program, false).run();
  program.main.statements = std::move(statements.statements);
  return program;
}

Block parseMore(std::string_view source, int firstLine, Program& program) {
  return Parser(tokenize(source, firstLine), program, true).run();
}

}  // namespace dare::script
