#include "script/Parser.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "script/BuiltIns.h"
#include "script/Depth.h"
#include "script/Lexer.h"

namespace dare::script {
namespace {

// Puts the node on the heap, where it keeps its address while the pointer to it moves up into
// larger trees. `checkCalls` depends on that, because `calls_` keeps raw pointers into such nodes.
template <class Node>
ExpressionPtr makeExpression(SourcePosition position, Node node) {
  return std::make_unique<Expression>(position, std::move(node));
}

template <class Node>
StatementPtr makeStatement(SourcePosition position, Node node) {
  return std::make_unique<Statement>(Statement{position, std::move(node)});
}

// UBound takes an array variable, not a value.
constexpr std::string_view kUpperBound = "UBound";

// What a built-in of a StringArray type takes or gives.
constexpr DeclaredType kArrayOfString{DeclaredType::String, nullptr, true};

bool isOneOf(TokenKind kind, std::initializer_list<TokenKind> kinds) { return std::ranges::find(kinds, kind) != kinds.end(); }

// The blocks that `End` and the block's keyword end: `End If`...
bool endsBlock(TokenKind afterEnd) {
  return isOneOf(afterEnd, {TokenKind::If, TokenKind::Try, TokenKind::Select, TokenKind::Sub, TokenKind::Function});
}

class Parser {
 public:
  // Interactive: a bare expression at the top level is a statement that shows its value.
  Parser(std::vector<Token> tokens, Program& program, bool interactive)
      : tokens_(std::move(tokens)),
        program_(program),
        interactive_(interactive),
        earlierVariables_(program.variables.size()),
        earlierProcedures_(program.procedures.size()),
        variables_(&program.variables) {}

  // What the source declared or defined again, replacing what earlier pieces of the session had.
  std::vector<Replacement> replacements() { return std::move(replacements_); }

  // Statements to the end of the source; the variables they declare at the top level go to the
  // program's main block, the Subs and Functions it defines to the program's.
  Block run() {
    // Has to come before the first statement, so that a call can name a procedure defined further
    // down and a variable cannot take such a name.
    findProcedures();
    Block statements;
    // The open scope is the program's main block, while the statements go to a separate one. In a
    // session the main block already lists the variables of earlier pieces, which makes them
    // visible here.
    openScope(program_.main);
    parseStatements(statements);
    closeScope();
    // `parseStatements` also stops at a keyword that ends a block. At the top level there is no
    // block to end, so a stray `End If` gives "expected a statement, found 'End If'".
    if (peek().kind != TokenKind::EndOfFile) {
      fail("a statement");
    }
    checkCalls();
    return statements;
  }

 private:
  // --- Tokens ---

  const Token& peek(size_t ahead = 0) const { return tokens_[std::min(at_ + ahead, tokens_.size() - 1)]; }
  bool at(TokenKind kind) const { return peek().kind == kind; }
  bool atEndOfStatement() const { return at(TokenKind::EndOfLine) || at(TokenKind::EndOfFile); }

  const Token& advance() {
    const Token& token = peek();
    // Stays on the last token, which the lexer makes EndOfFile. Together with the clamp in `peek`
    // this lets the parser look ahead at the end without running off the vector.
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

  // "End If", "End Try", "End Select", "End Sub" and "End Function" are named as a whole.
  std::string describeHere() const {
    if (at(TokenKind::End) && endsBlock(peek(1).kind)) {
      return "'" + peek().text + " " + peek(1).text + "'";
    }
    return peek().describe();
  }

  [[noreturn]] void fail(const std::string& expected) const {
    // The position is that of the token not yet taken, so a caller that wants the error on a
    // certain token calls this before advancing. The last argument says whether the source simply
    // ended here.
    throw SyntaxError(peek().position, "expected " + expected + ", found " + describeHere(), at(TokenKind::EndOfFile));
  }

  // --- Nesting ---

  // Blocks, parentheses, argument lists, Not and unary minus each nest one level deeper
  // (script/Depth.h), for as long as the object lives; a level past the limit is refused where
  // it opens.
  static constexpr int kMaxNesting = 256;

  class Nesting : NonCopyable {
   public:
    explicit Nesting(Parser& parser) : deeper_(parser.roomForOneLevel(), 1) {}

   private:
    Depth::Deeper deeper_;
  };

  Depth& roomForOneLevel() {
    if (!nesting_.fits(1)) {
      throw SyntaxError(peek().position, "nested deeper than " + std::to_string(nesting_.limit()) + " levels");
    }
    return nesting_;
  }

  // --- Names ---

  void openScope(Block& block) { scopes_.push_back(&block); }
  // Has to run before the block is moved to its place in the tree: `scopes_` holds raw pointers,
  // and a slot declared through a stale one would be lost.
  void closeScope() { scopes_.pop_back(); }

  // The variables of the main script, or of the Sub or Function being parsed: a body sees its
  // own alone. A session's variable declared again is the later one.
  std::optional<int> findVariable(std::string_view name) const {
    for (const Block* scope : scopes_) {
      for (auto slot = scope->declaredSlots.rbegin(); slot != scope->declaredSlots.rend(); ++slot) {
        if (host::SameName((*variables_)[*slot].name, name)) {
          return *slot;
        }
      }
    }
    return std::nullopt;
  }

  bool isArray(int slot) const { return (*variables_)[slot].type.array; }

  // A session's Sub or Function defined again is the later one.
  Procedure* findProcedure(std::string_view name) const {
    const auto& procedures = program_.procedures;
    const auto found = std::find_if(procedures.rbegin(), procedures.rend(), [&](const auto& p) { return host::SameName(p->name, name); });
    return found == procedures.rend() ? nullptr : found->get();
  }

  // At the top level of a session, a variable, Sub or Function of an earlier piece may be
  // declared or defined again.
  bool replaces(int slot) const { return interactive_ && atTopLevel() && static_cast<size_t>(slot) < earlierVariables_; }
  bool replaces(const Procedure& procedure) const {
    const auto& procedures = program_.procedures;
    const auto earlier = procedures.begin() + static_cast<std::ptrdiff_t>(earlierProcedures_);
    return interactive_ && std::any_of(procedures.begin(), earlier, [&](const auto& p) { return p.get() == &procedure; });
  }

  static bool isBuiltInName(std::string_view name) {
    return host::SameName(name, kUpperBound) || findBuiltIn(name) != nullptr;
  }

  static std::string kindOf(const Procedure& procedure) { return procedure.result ? "Function" : "Sub"; }

  int declare(const Token& name, DeclaredType type) {
    if (const std::optional<int> earlier = findVariable(name.text)) {
      if (!replaces(*earlier)) {
        throw SyntaxError(name.position, "'" + name.text + "' is already declared");
      }
      replacements_.push_back(Replacement{name.position, "variable " + name.text + " redeclared", *earlier});
    }
    if (host::FindClass(name.text) != nullptr) {
      throw SyntaxError(name.position, "'" + name.text + "' is the name of a class");
    }
    if (const Procedure* procedure = findProcedure(name.text)) {
      throw SyntaxError(name.position, "'" + name.text + "' is the name of a " + kindOf(*procedure));
    }
    const int slot = static_cast<int>(variables_->size());
    variables_->push_back(Variable{name.text, std::move(type)});
    scopes_.back()->declaredSlots.push_back(slot);
    return slot;
  }

  int expectArrayVariable() {
    // One test covers an undeclared name, a variable that is no array and a token that is no name.
    // It fails before advancing, so the error points at the token itself.
    const std::optional<int> slot = at(TokenKind::Identifier) ? findVariable(peek().text) : std::nullopt;
    if (!slot || !isArray(*slot)) {
      fail("an array variable");
    }
    advance();
    return *slot;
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
      if (host::SameName(name.text, typeName)) {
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

  // A Sub or Function is defined only at the top level, so inside a block its keyword ends the
  // block, whose end is then found missing.
  bool atBlockEnd() const {
    return isOneOf(peek().kind, {TokenKind::ElseIf, TokenKind::Else, TokenKind::End, TokenKind::Wend, TokenKind::Next,
                                 TokenKind::Loop, TokenKind::Case, TokenKind::Catch, TokenKind::Finally, TokenKind::Sub,
                                 TokenKind::Function, TokenKind::EndOfFile});
  }

  // Both halves are needed: the body of a procedure also has just one scope open, and an If or
  // loop in the main script has `procedure_` still null.
  bool atTopLevel() const { return procedure_ == nullptr && scopes_.size() == 1; }

  // Statements up to the keyword that ends the block, which the caller checks; at the top level
  // also the definitions of Subs and Functions.
  void parseStatements(Block& block) {
    while (true) {
      while (accept(TokenKind::EndOfLine)) {
      }
      // Comes before the test for a block's end, which counts Sub and Function among its keywords
      // and would stop the script at its first definition.
      if (atTopLevel() && (at(TokenKind::Sub) || at(TokenKind::Function))) {
        parseProcedure();
      } else if (atBlockEnd()) {
        return;
      } else {
        block.statements.push_back(interactive_ && atTopLevel() ? parseInteractiveStatement() : parseStatement(false));
      }
      // The statement methods leave the end of line untaken, so this one check refuses whatever
      // trails a statement, such as the second number in `x = 1 2`.
      if (!atEndOfStatement()) {
        fail("end of line");
      }
    }
  }

  // The statements of `block`, which may declare a loop's own variable beforehand.
  Block parseBlock(Block block = {}) {
    openScope(block);
    parseStatements(block);
    closeScope();
    return block;
  }

  // The body of a loop, which Exit and Continue of its kind may leave, or (nothing) a Finally
  // block, which neither they nor Return may leave.
  Block parseBlock(std::optional<LoopKind> enclosing, Block block = {}) {
    enclosing_.push_back(enclosing);
    block = parseBlock(std::move(block));
    enclosing_.pop_back();
    return block;
  }

  bool insideFinally() const {
    return std::ranges::any_of(enclosing_, [](const std::optional<LoopKind>& enclosing) { return !enclosing; });
  }

  void expectEndOfLine() {
    // The end of the source also ends a line but is not taken, so that the enclosing block can
    // still find its end missing there.
    if (!accept(TokenKind::EndOfLine) && !at(TokenKind::EndOfFile)) {
      fail("end of line");
    }
  }

  static bool startsExpression(TokenKind kind) {
    return isOneOf(kind, {TokenKind::Identifier, TokenKind::IntegerLiteral, TokenKind::UInt64Literal, TokenKind::DoubleLiteral,
                          TokenKind::StringLiteral, TokenKind::True, TokenKind::False, TokenKind::Nil, TokenKind::LeftParen,
                          TokenKind::New, TokenKind::Not, TokenKind::Minus});
  }

  // A name or member followed by '=' is an assignment, as in a script; any other expression
  // that fills the statement is shown; everything else is an ordinary statement.
  StatementPtr parseInteractiveStatement() {
    if (!startsExpression(peek().kind)) {
      return parseStatement(false);
    }
    const size_t start = at_;
    const size_t callCount = calls_.size();
    // Back to the start of the statement, forgetting the calls of what was parsed.
    const auto rewind = [&] {
      at_ = start;
      calls_.resize(callCount);
    };
    const SourcePosition position = peek().position;
    try {
      if (at(TokenKind::Identifier) && !wholeArrayVariable() && arrayBuiltInHere() == nullptr) {
        parsePostfix();
        if (at(TokenKind::Equal)) {
          rewind();
          return parseStatement(false);
        }
        rewind();
      }
      ExpressionPtr value = parseShown();
      if (atEndOfStatement()) {
        return makeStatement(position, Show{std::move(value)});
      }
    } catch (const SyntaxError&) {
      // Not an expression: the statement's own parse reports what is wrong.
    }
    rewind();
    return parseStatement(false);
  }

  StatementPtr parseStatement(bool onIfLine) {
    // By the first token; a statement that opens a block cannot follow Then on its line.
    struct Form {
      TokenKind first;
      StatementPtr (Parser::*parse)();
      bool opensBlock;
    };
    static constexpr Form kForms[] = {
        {TokenKind::If, &Parser::parseIf, true},
        {TokenKind::While, &Parser::parseWhile, true},
        {TokenKind::For, &Parser::parseFor, true},
        {TokenKind::Try, &Parser::parseTry, true},
        {TokenKind::Do, &Parser::parseDo, true},
        {TokenKind::Select, &Parser::parseSelect, true},
        {TokenKind::Dim, &Parser::parseDim, false},
        {TokenKind::Const, &Parser::parseConst, false},
        {TokenKind::Redim, &Parser::parseRedim, false},
        {TokenKind::Exit, &Parser::parseLoopJump, false},
        {TokenKind::Continue, &Parser::parseLoopJump, false},
        {TokenKind::Return, &Parser::parseReturn, false},
        {TokenKind::Raise, &Parser::parseRaise, false},
        {TokenKind::Quit, &Parser::parseQuit, false},
        {TokenKind::Print, &Parser::parsePrint, false},
        {TokenKind::Identifier, &Parser::parseAssignmentOrCall, false},
    };
    const auto form = std::ranges::find(kForms, peek().kind, &Form::first);
    if (form == std::end(kForms) || (onIfLine && form->opensBlock)) {
      fail(onIfLine ? "a statement that fits on the line of Then" : "a statement");
    }
    return (this->*form->parse)();
  }

  StatementPtr parseRaise() {
    const SourcePosition position = advance().position;
    return makeStatement(position, Raise{parseExpression()});
  }

  StatementPtr parseQuit() {
    const SourcePosition position = advance().position;
    return makeStatement(position, Quit{atEndOfStatement() ? nullptr : parseExpression()});
  }

  StatementPtr parsePrint() {
    const SourcePosition position = advance().position;
    Print print;
    if (!atEndOfStatement()) {
      do {
        print.values.push_back(parseShown());
      } while (accept(TokenKind::Comma));
    }
    return makeStatement(position, std::move(print));
  }

  // `(expression)` after an array's name or Append or Remove, one level deeper as parentheses are.
  ExpressionPtr parseInParentheses() {
    const Nesting nesting(*this);
    expect(TokenKind::LeftParen, "'('");
    ExpressionPtr expression = parseExpression();
    expect(TokenKind::RightParen, "')'");
    return expression;
  }

  // `Dim a, b As Integer, c(3) As String, d As New Class`: the names before each As take its
  // type; a value or New goes with a single variable.
  StatementPtr parseDim() {
    const SourcePosition position = advance().position;
    Dim dim;
    do {
      parseDeclarations(dim);
    } while (accept(TokenKind::Comma));
    return makeStatement(position, std::move(dim));
  }

  // One group of names and its `As`.
  void parseDeclarations(Dim& dim) {
    struct Named {
      const Token* name;
      bool array;
      ExpressionPtr lastIndex;
    };
    std::vector<Named> group;
    do {
      Named named{&expect(TokenKind::Identifier, "a variable name"), at(TokenKind::LeftParen), nullptr};
      if (named.array && peek(1).kind == TokenKind::RightParen) {
        advance();
        advance();
      } else if (named.array) {
        named.lastIndex = parseInParentheses();
      }
      group.push_back(std::move(named));
    } while (accept(TokenKind::Comma));
    expect(TokenKind::As, "'As'");
    // An array takes no New, and an initial value only alone and without a last index: an array
    // variable's or a built-in's array. What follows its type otherwise is refused as the end of
    // the statement is.
    const bool arrays = std::ranges::any_of(group, &Named::array);
    const auto refuseForSeveral = [&] {
      if (group.size() > 1) {
        throw SyntaxError(peek().position, "'" + peek().text + "' goes with a single variable");
      }
    };
    ExpressionPtr initialValue;
    DeclaredType type;
    if (!arrays && at(TokenKind::New)) {
      refuseForSeveral();
      initialValue = parseNew();
      type = DeclaredType{DeclaredType::Object, std::get<NewObject>(initialValue->node).objectClass};
    } else {
      type = expectTypeName();
      const bool wholeArray = arrays && group.size() == 1 && !group.front().lastIndex;
      if ((!arrays || wholeArray) && at(TokenKind::Equal)) {
        refuseForSeveral();
        advance();
        initialValue = arrays ? parseArray(DeclaredType{type.kind, type.objectClass, true}, "'" + group.front().name->text + "'")
                              : parseExpression();
      }
    }
    for (Named& named : group) {
      DeclaredType declared = type;
      declared.array = named.array;
      dim.declarations.push_back(Dim::Declaration{declare(*named.name, declared), std::move(initialValue), std::move(named.lastIndex)});
    }
  }

  // `Const name [As Type] = value`: a variable that nothing assigns after its declaration; without
  // a type, it takes the type of its literal value.
  StatementPtr parseConst() {
    const SourcePosition position = advance().position;
    const Token& name = expect(TokenKind::Identifier, "a name for the constant");
    std::optional<DeclaredType> type;
    if (accept(TokenKind::As)) {
      type = expectTypeName();
    }
    expect(TokenKind::Equal, "'='");
    ExpressionPtr value = parseExpression();
    if (!type && !(type = literalType(*value))) {
      throw SyntaxError(value->position, "a Const without a type takes a literal value");
    }
    const int slot = declare(name, *type);
    (*variables_)[slot].constant = true;
    Dim dim;
    dim.declarations.push_back(Dim::Declaration{slot, std::move(value), nullptr});
    return makeStatement(position, std::move(dim));
  }

  // The type of a literal, or of a minus before one.
  static std::optional<DeclaredType> literalType(const Expression& value) {
    const auto* negated = std::get_if<Unary>(&value.node);
    const Expression& written = negated != nullptr && negated->op == Unary::Negate ? *negated->operand : value;
    const auto* literal = std::get_if<Literal>(&written.node);
    if (literal == nullptr || std::holds_alternative<std::nullptr_t>(literal->value)) {
      return std::nullopt;
    }
    // By the literal's alternative: Nil, Integer, UInt64, Double, Boolean, String.
    static constexpr DeclaredType::Kind kKinds[] = {DeclaredType::Object,  DeclaredType::Integer, DeclaredType::UInt64,
                                                    DeclaredType::Double,  DeclaredType::Boolean, DeclaredType::String};
    return DeclaredType{kKinds[literal->value.index()]};
  }

  // A constant is assigned nowhere: not by '=', a For, nor as a ByRef argument.
  void refuseConstant(const Variable& variable, SourcePosition position) const {
    if (variable.constant) {
      throw SyntaxError(position, "'" + variable.name + "' is a constant: it cannot be assigned");
    }
  }

  StatementPtr parseRedim() {
    const SourcePosition position = advance().position;
    const int slot = expectArrayVariable();
    return makeStatement(position, Redim{slot, parseInParentheses()});
  }

  // `array.Append value` or `array.Remove index`, the argument in parentheses or not.
  StatementPtr parseArrayChange(int slot) {
    const SourcePosition position = advance().position;
    advance();  // '.'
    static constexpr std::array<std::pair<std::string_view, ArrayChange::Operation>, 2> kOperations{{
        {"Append", ArrayChange::Append},
        {"Remove", ArrayChange::Remove},
    }};
    const auto found = std::ranges::find_if(kOperations, [&](const auto& operation) { return host::SameName(operation.first, peek().text); });
    if (found == kOperations.end()) {
      fail("Append or Remove");
    }
    advance();
    return makeStatement(position, ArrayChange{found->second, slot, at(TokenKind::LeftParen) ? parseInParentheses() : parseExpression()});
  }

  StatementPtr parseAssignmentOrCall() {
    const SourcePosition position = peek().position;
    const Token& name = peek();
    const std::optional<int> slot = findVariable(name.text);
    if (slot && isArray(*slot) && peek(1).kind == TokenKind::Dot) {
      return parseArrayChange(*slot);
    }
    if (slot && isArray(*slot) && peek(1).kind == TokenKind::Equal) {
      const std::string taker = "'" + advance().text + "'";
      advance();
      return makeStatement(position, Assignment{makeExpression(position, VariableRef{*slot}), parseArray((*variables_)[*slot].type, taker)});
    }
    // A Sub is called as a statement alone, its arguments in parentheses or not.
    Procedure* procedure = slot ? nullptr : findProcedure(name.text);
    ExpressionPtr target = procedure ? parseProcedureCall(advance(), *procedure, true) : parsePrimary();
    target = parseMembers(std::move(target));
    const bool endsWithParentheses = tokens_[at_ - 1].kind == TokenKind::RightParen;
    if (at(TokenKind::Equal)) {
      if (!std::holds_alternative<VariableRef>(target->node) && !std::holds_alternative<ElementRef>(target->node) &&
          !std::holds_alternative<MemberCall>(target->node)) {
        throw SyntaxError(peek().position, "expected a variable or an object's property before '='");
      }
      if (const auto* assigned = std::get_if<VariableRef>(&target->node)) {
        refuseConstant((*variables_)[assigned->slot], target->position);
      }
      advance();
      return makeStatement(position, Assignment{std::move(target), parseExpression()});
    }
    if (std::holds_alternative<ProcedureCall>(target->node)) {
      return makeStatement(position, CallStatement{std::move(target)});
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
    // The whole If counts as one level, however many ElseIf branches it has, because the branches
    // lie side by side in one node.
    const Nesting nesting(*this);
    const SourcePosition position = advance().position;
    const std::string context = " for the If on line " + std::to_string(position.line);
    If statement;
    ExpressionPtr condition = parseExpression();
    expect(TokenKind::Then, "'Then'");
    if (!atEndOfStatement()) {
      // The single statement after Then still gets a block and a scope of its own, so a Dim there
      // ends with it. This form takes no Else and no End If; the caller checks that the line ends.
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
    // Looks at both words before taking either, so the error points at the End and can name the
    // pair, as in "found 'End Try'".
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
    Block body = parseBlock(LoopKind::While);
    expect(TokenKind::Wend, "Wend for the While on line " + std::to_string(position.line));
    return makeStatement(position, While{std::move(condition), std::move(body)});
  }

  StatementPtr parseFor() {
    const Nesting nesting(*this);
    const SourcePosition position = advance().position;
    if (accept(TokenKind::Each)) {
      return parseForEach(position);
    }
    const Token& counter = peek();
    const std::optional<int> slot = counter.kind == TokenKind::Identifier ? findVariable(counter.text) : std::nullopt;
    const DeclaredType::Kind kind = slot && !isArray(*slot) ? (*variables_)[*slot].type.kind : DeclaredType::Object;
    if (kind != DeclaredType::Integer && kind != DeclaredType::UInt64 && kind != DeclaredType::Double) {
      fail("a numeric variable");
    }
    refuseConstant((*variables_)[*slot], counter.position);
    advance();
    expect(TokenKind::Equal, "'='");
    For statement{*slot, parseExpression(), nullptr, nullptr, {}};
    expect(TokenKind::To, "'To'");
    statement.last = parseExpression();
    if (accept(TokenKind::Step)) {
      statement.step = parseExpression();
    }
    expectEndOfLine();
    statement.body = parseBlock(LoopKind::For);
    expectNext(position, counter);
    return makeStatement(position, std::move(statement));
  }

  // `For Each name [As Type] In array`: the variable is declared beforehand, or with its type for
  // the loop alone.
  StatementPtr parseForEach(SourcePosition position) {
    const Token& name = expect(TokenKind::Identifier, "a variable name");
    std::optional<DeclaredType> type;
    if (accept(TokenKind::As)) {
      type = expectTypeName();
    }
    expect(TokenKind::In, type ? "'In'" : "'As' or 'In'");
    ForEach statement{-1, parseArray(std::nullopt), {}};
    expectEndOfLine();
    Block body;
    if (type) {
      openScope(body);
      statement.slot = declare(name, *type);
      closeScope();
    } else if (const std::optional<int> slot = findVariable(name.text); slot && !isArray(*slot)) {
      refuseConstant((*variables_)[*slot], name.position);
      statement.slot = *slot;
    } else {
      throw SyntaxError(name.position, slot ? "'" + name.text + "' is an array: For Each takes a variable for its elements"
                                            : "unknown name '" + name.text + "'");
    }
    statement.body = parseBlock(LoopKind::For, std::move(body));
    expectNext(position, name);
    return makeStatement(position, std::move(statement));
  }

  // `Next`, or `Next` and the name of the For's variable.
  void expectNext(SourcePosition forPosition, const Token& variable) {
    expect(TokenKind::Next, "Next for the For on line " + std::to_string(forPosition.line));
    if (at(TokenKind::Identifier) && !host::SameName(peek().text, variable.text)) {
      fail("'" + variable.text + "' or end of line");
    }
    accept(TokenKind::Identifier);
  }

  StatementPtr parseTry() {
    const Nesting nesting(*this);
    const SourcePosition position = advance().position;
    const std::string context = " for the Try on line " + std::to_string(position.line);
    expectEndOfLine();
    Try statement{parseBlock(), {}, std::nullopt};
    while (accept(TokenKind::Catch)) {
      Try::Catch clause;
      // Opened by hand and not through `parseBlock`, because the exception variable has to belong
      // to the clause's own body: each Catch may use the same name again.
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
      // Pushes the empty marker that keeps Exit, Continue and Return from leaving the Finally
      // block. The Try and Catch bodies push nothing, so a jump out of those is allowed.
      statement.finally = parseBlock(std::nullopt);
      expectEnd(TokenKind::Try, "End Try" + context);
    } else {
      expectEnd(TokenKind::Try, "Catch, Finally or End Try" + context);
    }
    return makeStatement(position, std::move(statement));
  }

  StatementPtr parseDo() {
    const Nesting nesting(*this);
    const SourcePosition position = advance().position;
    DoLoop loop;
    const auto parseCondition = [&] {
      // Taking the keyword also decides the sense of the condition: Until sets the flag and While
      // leaves it false.
      loop.until = advance().kind == TokenKind::Until;
      loop.condition = parseExpression();
    };
    if (at(TokenKind::While) || at(TokenKind::Until)) {
      loop.testedFirst = true;
      parseCondition();
    }
    expectEndOfLine();
    loop.body = parseBlock(LoopKind::Do);
    expect(TokenKind::Loop, "Loop for the Do on line " + std::to_string(position.line));
    // The condition may stand at one end only. After `Do While x` a second one behind Loop is not
    // read here, and the caller then reports that the line should have ended.
    if (!loop.condition && (at(TokenKind::While) || at(TokenKind::Until))) {
      parseCondition();
    }
    return makeStatement(position, std::move(loop));
  }

  StatementPtr parseSelect() {
    const Nesting nesting(*this);
    const SourcePosition position = advance().position;
    const std::string context = " for the Select on line " + std::to_string(position.line);
    expect(TokenKind::Case, "'Case'");
    Select statement{parseExpression(), {}, std::nullopt};
    expectEndOfLine();
    // `parseBlock` skips blank lines within the cases, but those between the head and the first
    // Case have to be skipped here.
    while (accept(TokenKind::EndOfLine)) {
    }
    while (accept(TokenKind::Case)) {
      // Case Else closes the list: after its block only End Select is accepted, so no Case can
      // follow it.
      if (accept(TokenKind::Else)) {
        expectEndOfLine();
        statement.otherwise = parseBlock();
        expectEnd(TokenKind::Select, "End Select" + context);
        return makeStatement(position, std::move(statement));
      }
      Arguments values = parseExpressionList();
      expectEndOfLine();
      statement.cases.push_back(Select::Case{std::move(values), parseBlock()});
    }
    expectEnd(TokenKind::Select, "Case, Case Else or End Select" + context);
    return makeStatement(position, std::move(statement));
  }

  // `Exit For`, `Continue While`...: the innermost loop of that kind that encloses the statement
  // in its Sub, Function or main script, and no Finally block in between; `Exit` or `Continue`
  // alone: the innermost loop of any kind. `Exit Sub` and `Exit Function` return.
  StatementPtr parseLoopJump() {
    static constexpr std::array<std::pair<TokenKind, std::string_view>, 3> kLoops{{
        {TokenKind::For, "For"},
        {TokenKind::While, "While"},
        {TokenKind::Do, "Do"},
    }};
    const Token& keyword = advance();
    const bool exits = keyword.kind == TokenKind::Exit;
    if (exits && (at(TokenKind::Sub) || at(TokenKind::Function))) {
      return parseExitProcedure(keyword.position);
    }
    const auto found = std::ranges::find(kLoops, peek().kind, &std::pair<TokenKind, std::string_view>::first);
    const bool alone = found == kLoops.end();
    if (alone && !atEndOfStatement()) {
      fail(exits ? "For, While, Do, Sub, Function or end of line after Exit" : "For, While, Do or end of line after Continue");
    }
    std::string statement = exits ? "Exit" : "Continue";
    std::optional<LoopKind> loop;
    if (!alone) {
      advance();
      loop = static_cast<LoopKind>(found - kLoops.begin());
      statement += " " + std::string(found->second);
    }
    for (auto enclosing = enclosing_.rbegin(); enclosing != enclosing_.rend(); ++enclosing) {
      if (!*enclosing) {
        throw SyntaxError(keyword.position, statement + " cannot leave a Finally block");
      }
      if (!loop || **enclosing == *loop) {
        const LoopKind left = **enclosing;
        return exits ? makeStatement(keyword.position, ExitLoop{left}) : makeStatement(keyword.position, ContinueLoop{left});
      }
    }
    throw SyntaxError(keyword.position, statement + " outside a " + (alone ? std::string() : std::string(found->second) + " ") + "loop");
  }

  // `Exit Sub` or `Exit Function`, in a procedure of that kind.
  StatementPtr parseExitProcedure(SourcePosition position) {
    const bool function = advance().kind == TokenKind::Function;
    const std::string statement = function ? "Exit Function" : "Exit Sub";
    if (procedure_ == nullptr || procedure_->result.has_value() != function) {
      throw SyntaxError(position, statement + " outside a " + (function ? "Function" : "Sub"));
    }
    if (insideFinally()) {
      throw SyntaxError(position, statement + " cannot leave a Finally block");
    }
    return makeStatement(position, Return{nullptr});
  }

  StatementPtr parseReturn() {
    const SourcePosition position = advance().position;
    if (procedure_ == nullptr) {
      throw SyntaxError(position, "Return outside a Sub or Function");
    }
    if (insideFinally()) {
      throw SyntaxError(position, "Return cannot leave a Finally block");
    }
    if (!procedure_->result) {
      return makeStatement(position, Return{nullptr});
    }
    if (atEndOfStatement()) {
      fail("the value that " + procedure_->name + " returns");
    }
    return makeStatement(position, Return{parseExpression()});
  }

  // --- Subs and Functions ---

  // Every Sub and Function that the source defines, by the name after its keyword at the start
  // of a line, so that a call may come before the definition. Each is filled in where it is
  // defined; the first of a name is the one that counts. One that an earlier piece of the session
  // defined is replaced for what follows; what was parsed before keeps calling the earlier one.
  void findProcedures() {
    for (size_t i = 0; i + 1 < tokens_.size(); ++i) {
      const bool startsLine = i == 0 || tokens_[i - 1].kind == TokenKind::EndOfLine;
      const Token& keyword = tokens_[i];
      const Token& name = tokens_[i + 1];
      if (!startsLine || (keyword.kind != TokenKind::Sub && keyword.kind != TokenKind::Function) ||
          name.kind != TokenKind::Identifier) {
        continue;
      }
      const Procedure* earlier = findProcedure(name.text);
      if (earlier != nullptr && replaces(*earlier)) {
        replacements_.push_back(
            Replacement{name.position, std::string(keyword.kind == TokenKind::Sub ? "Sub " : "Function ") + name.text + " redefined", {}});
      }
      if (earlier == nullptr || replaces(*earlier)) {
        auto procedure = std::make_unique<Procedure>();
        procedure->name = name.text;
        procedure->position = name.position;
        if (keyword.kind == TokenKind::Function) {
          procedure->result = DeclaredType{};  // its type comes with the definition
        }
        program_.procedures.push_back(std::move(procedure));
      }
    }
  }

  // `Sub name[(parameters)] ... End Sub` or `Function name[(parameters)] As Type ... End Function`;
  // the body is one level deeper, and sees its parameters and its own variables alone.
  void parseProcedure() {
    const Nesting nesting(*this);
    const Token& keyword = advance();
    const std::string kind = keyword.kind == TokenKind::Sub ? "Sub" : "Function";
    const Token& name = expect(TokenKind::Identifier, "a name for the " + kind);
    // Never null: this method is entered only with the keyword at the start of a line, and
    // `findProcedures` has registered each name that follows one there, unless it was already
    // known.
    Procedure& procedure = *findProcedure(name.text);
    // The entry keeps the position of the first definition of its name. Being somewhere else means
    // that this is a second one, possibly of a procedure from an earlier piece of the session.
    if (procedure.position.line != name.position.line || procedure.position.column != name.position.column) {
      throw SyntaxError(name.position, "'" + name.text + "' is already defined");
    }
    if (host::FindClass(name.text) != nullptr) {
      throw SyntaxError(name.position, "'" + name.text + "' is the name of a class");
    }
    // Needed because `parseName` tries the built-in functions before the procedures, so a Function
    // with such a name could not be reached from an expression.
    if (isBuiltInName(name.text)) {
      throw SyntaxError(name.position, "'" + name.text + "' is the name of a built-in function");
    }
    if (findVariable(name.text)) {
      throw SyntaxError(name.position, "'" + name.text + "' is already declared");
    }
    // Keeps the main script's scopes, variables and enclosing loops while the procedure is parsed.
    // The destructor puts them back on return as well as on a SyntaxError. `procedure_` simply
    // goes back to null, since definitions don't nest.
    struct Context {
      Parser& parser;
      std::vector<Block*> scopes;
      std::vector<Variable>* variables;
      std::vector<std::optional<LoopKind>> enclosing;
      ~Context() {
        parser.scopes_ = std::move(scopes);
        parser.variables_ = variables;
        parser.enclosing_ = std::move(enclosing);
        parser.procedure_ = nullptr;
      }
    } outer{*this, std::exchange(scopes_, {&procedure.body}), std::exchange(variables_, &procedure.variables),
            std::exchange(enclosing_, {})};
    procedure_ = &procedure;
    if (accept(TokenKind::LeftParen) && !accept(TokenKind::RightParen)) {
      do {
        parseParameter(procedure);
      } while (accept(TokenKind::Comma));
      expect(TokenKind::RightParen, "',' or ')'");
    }
    // The type is set before the body is read, so that a Return in it and a recursive call both
    // find the Function complete.
    if (procedure.result) {
      expect(TokenKind::As, "'As'");
      procedure.result = expectTypeName();
    }
    expectEndOfLine();
    parseStatements(procedure.body);
    expectEnd(keyword.kind, "End " + kind + " for the " + kind + " on line " + std::to_string(keyword.position.line));
  }

  // `[ByRef] name[()] As Type`.
  void parseParameter(Procedure& procedure) {
    const Token& first = peek();
    const bool byRef = accept(TokenKind::ByRef);
    const Token& name = expect(TokenKind::Identifier, "a parameter name");
    const bool array = accept(TokenKind::LeftParen);
    if (array) {
      expect(TokenKind::RightParen, "')'");
      if (byRef) {
        throw SyntaxError(first.position, "ByRef before the array parameter '" + name.text + "': an array is always shared");
      }
    }
    expect(TokenKind::As, "'As'");
    DeclaredType type = expectTypeName();
    type.array = array;
    // Parameters are declared before anything in the body, so `parameters[i]` and `variables[i]`
    // describe the same parameter. `checkCalls` relies on this pairing; nothing else may be
    // declared before the list is done.
    procedure.parameters.push_back(Procedure::Parameter{byRef});
    declare(name, type);
  }

  // A call of a Sub or a Function. As a statement its arguments need no parentheses.
  ExpressionPtr parseProcedureCall(const Token& name, const Procedure& procedure, bool statement) {
    const int nesting = nesting_.levels();
    PendingCall pending{nullptr, name.position, {}, variables_};
    Arguments arguments;
    const auto parseList = [&] {
      do {
        pending.argumentPositions.push_back(peek().position);
        arguments.push_back(parseProcedureArgument());
      } while (accept(TokenKind::Comma));
    };
    if (at(TokenKind::LeftParen)) {
      const Nesting inner(*this);
      advance();
      if (!accept(TokenKind::RightParen)) {
        parseList();
        expect(TokenKind::RightParen, "',' or ')'");
      }
    } else if (statement && !atEndOfStatement() && !at(TokenKind::Dot)) {
      parseList();
    }
    ExpressionPtr call = makeExpression(name.position, ProcedureCall{&procedure, std::move(arguments), nesting});
    pending.call = &std::get<ProcedureCall>(call->node);
    calls_.push_back(std::move(pending));
    return call;
  }

  // A whole argument that names an array variable passes the array; anything else is a value.
  ExpressionPtr parseProcedureArgument() {
    if (const std::optional<int> slot = wholeArrayVariable()) {
      return makeExpression(advance().position, VariableRef{*slot});
    }
    return parseExpression();
  }

  // What Print and the REPL show: a whole array (an array variable, or a built-in that gives
  // one), or a value.
  ExpressionPtr parseShown() {
    if (const BuiltIn* builtIn = arrayBuiltInHere()) {
      return parseBuiltInCall(advance(), *builtIn);
    }
    return parseProcedureArgument();
  }

  // The array variable named here as a whole argument or statement: followed by ',', ')' or the
  // end of the statement.
  std::optional<int> wholeArrayVariable() const {
    const TokenKind after = peek(1).kind;
    if (!at(TokenKind::Identifier) ||
        !(after == TokenKind::Comma || after == TokenKind::RightParen || after == TokenKind::EndOfLine || after == TokenKind::EndOfFile)) {
      return std::nullopt;
    }
    const std::optional<int> slot = findVariable(peek().text);
    return slot && isArray(*slot) ? slot : std::nullopt;
  }

  // The built-in that gives an array named here, or null.
  const BuiltIn* arrayBuiltInHere() const {
    const BuiltIn* builtIn = at(TokenKind::Identifier) && !findVariable(peek().text) ? findBuiltIn(peek().text) : nullptr;
    return builtIn != nullptr && builtIn->result == BuiltInType::StringArray ? builtIn : nullptr;
  }

  // Once every definition is known: each call gives its procedure as many arguments as it has
  // parameters, an array for each array parameter and a variable of the very type for each
  // ByRef one, which the body then reads and assigns.
  void checkCalls() const {
    for (const PendingCall& pending : calls_) {
      const ProcedureCall& call = *pending.call;
      const Procedure& procedure = *call.procedure;
      const size_t count = procedure.parameters.size();
      if (call.arguments.size() != count) {
        throw SyntaxError(pending.position, procedure.name + " takes " + std::to_string(count) + (count == 1 ? " argument" : " arguments"));
      }
      for (size_t i = 0; i < count; ++i) {
        const Variable& parameter = procedure.variables[i];
        const bool byRef = procedure.parameters[i].byRef;
        const auto* variable = std::get_if<VariableRef>(&call.arguments[i]->node);
        const DeclaredType* given = variable ? &(*pending.variables)[variable->slot].type : nullptr;
        const std::string which = (byRef ? "the ByRef parameter '" : "the parameter '") + parameter.name + "' of " + procedure.name;
        if ((parameter.type.array || byRef) && !(given && *given == parameter.type)) {
          throw SyntaxError(pending.argumentPositions[i],
                            which + (parameter.type.array ? " takes an " : " takes a variable of type ") + describe(parameter.type));
        }
        if (byRef) {
          refuseConstant((*pending.variables)[variable->slot], pending.argumentPositions[i]);
        }
        if (given && given->array && !parameter.type.array) {
          throw SyntaxError(pending.argumentPositions[i],
                            which + " takes a value of type " + describe(parameter.type) + ", not an array");
        }
      }
    }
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

  // Reads operands of the next tighter level and folds them to the left as it goes: `10 - 4 - 3`
  // becomes (10 - 4) - 3, which is 3 and not 9. The position kept for the node is that of the
  // operator.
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

  // `Not x` and `-x`: the operand is of the operator's own level, so that the operator repeats
  // (`Not Not x`); without the operator, the next tighter level.
  ExpressionPtr parsePrefix(TokenKind token, Unary::Operator op, ExpressionPtr (Parser::*self)(),
                            ExpressionPtr (Parser::*tighter)()) {
    // The level is opened only if the operator is there, so an expression without Not or minus
    // passes through without using up nesting.
    if (!at(token)) {
      return (this->*tighter)();
    }
    const Nesting nesting(*this);
    const SourcePosition position = advance().position;
    return makeExpression(position, Unary{op, (this->*self)()});
  }

  // Not binds more loosely than the comparisons: `Not a = b` negates the whole comparison. It
  // follows that the right side of a comparison cannot begin with Not unless it is in parentheses.
  ExpressionPtr parseNot() { return parsePrefix(TokenKind::Not, Unary::Not, &Parser::parseNot, &Parser::parseComparison); }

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
      // IsA stands apart from the table because a class name follows it, not an operand. It shares
      // the loop, so it chains from the left with the other comparisons.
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
    // Tighter than multiplication but looser than members: `-a.b * c` negates `a.b` and then
    // multiplies.
    return parsePrefix(TokenKind::Minus, Unary::Negate, &Parser::parseUnary, &Parser::parsePostfix);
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
    // A keyword is accepted too, since after a point it cannot be mistaken for a statement:
    // `list.Next` is a member. The name is passed on as written and not checked against the
    // object's class here.
    if (!at(TokenKind::Identifier) && !peek().isKeyword()) {
      fail("a method or property name after '.'");
    }
    return advance().text;
  }

  // A primary expression and the members and calls chained to it.
  ExpressionPtr parsePostfix() { return parseMembers(parsePrimary()); }

  ExpressionPtr parseMembers(ExpressionPtr expression) {
    // A statement parses a Sub's call before its members, so `Foo.Name` would otherwise ask for a
    // member of nothing. Within an expression `parseName` has already refused the Sub.
    if (const auto* call = std::get_if<ProcedureCall>(&expression->node); call && !call->procedure->result && at(TokenKind::Dot)) {
      throw SyntaxError(expression->position, "'" + call->procedure->name + "' is a Sub: it gives no value");
    }
    while (at(TokenKind::Dot)) {
      const SourcePosition position = advance().position;
      std::string member = expectMemberName();
      // Without parentheses the list is empty, so `x.Name` and `x.Name()` give the same node.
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
        // The lexer hands out this kind only for values up to INTPTR_MAX, so the conversion to a
        // signed number keeps the value. Larger ones arrive as UInt64Literal.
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
        // Parentheses leave no node of their own; the grouping survives in the shape of the tree
        // alone.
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
    if (builtIn.parameters.size() > 0 || at(TokenKind::LeftParen)) {
      arguments = parseBuiltInArguments(builtIn);
    }
    if (!builtIn.takes(arguments.size())) {
      throw SyntaxError(name.position, builtIn.argumentCountMessage());
    }
    return makeExpression(name.position, BuiltInCall{&builtIn, std::move(arguments)});
  }

  // In parentheses: an array for each array parameter, a value for each other one.
  Arguments parseBuiltInArguments(const BuiltIn& builtIn) {
    const Nesting nesting(*this);
    expect(TokenKind::LeftParen, "'('");
    Arguments arguments;
    if (accept(TokenKind::RightParen)) {
      return arguments;
    }
    do {
      const size_t index = arguments.size();
      const bool array = index < builtIn.parameters.size() && builtIn.parameters[index].type == BuiltInType::StringArray;
      arguments.push_back(array ? parseArray(kArrayOfString, std::string(builtIn.name)) : parseExpression());
    } while (accept(TokenKind::Comma));
    expect(TokenKind::RightParen, "',' or ')'");
    return arguments;
  }

  // Where an array is taken: an array variable, or a call of a built-in that gives an array. An
  // array of another type than `type`, when there is one, is refused with a message that names
  // its `taker`.
  ExpressionPtr parseArray(const std::optional<DeclaredType>& type, const std::string& taker = {}) {
    const Token& name = peek();
    const std::optional<int> slot = name.kind == TokenKind::Identifier ? findVariable(name.text) : std::nullopt;
    const BuiltIn* builtIn = arrayBuiltInHere();
    if (!(slot && isArray(*slot)) && builtIn == nullptr && !type) {
      fail("an array variable");
    }
    if (type && (slot ? (*variables_)[*slot].type != *type : builtIn == nullptr || *type != kArrayOfString)) {
      throw SyntaxError(name.position, taker + " takes an " + describe(*type));
    }
    return slot ? makeExpression(advance().position, VariableRef{*slot}) : parseBuiltInCall(advance(), *builtIn);
  }

  // `UBound(array)`.
  ExpressionPtr parseUpperBound(const Token& name) {
    const Nesting nesting(*this);
    expect(TokenKind::LeftParen, "'('");
    const int slot = expectArrayVariable();
    expect(TokenKind::RightParen, "')'");
    return makeExpression(name.position, UpperBound{slot});
  }

  // A variable or an element of an array, a class followed by one of its shared methods, a
  // built-in function, or a call of a Function.
  ExpressionPtr parseName() {
    const Token& name = advance();
    if (std::optional<int> slot = findVariable(name.text)) {
      if (!isArray(*slot)) {
        return makeExpression(name.position, VariableRef{*slot});
      }
      if (!at(TokenKind::LeftParen)) {
        fail("'(' and an index after the array '" + name.text + "'");
      }
      return makeExpression(name.position, ElementRef{*slot, parseInParentheses()});
    }
    const host::Class* owner = host::FindClass(name.text);
    if (owner == nullptr) {
      if (host::SameName(name.text, kUpperBound)) {
        return parseUpperBound(name);
      }
      if (const BuiltIn* builtIn = findBuiltIn(name.text)) {
        if (builtIn->result == BuiltInType::StringArray) {
          throw SyntaxError(name.position, std::string(builtIn->name) + " gives an array, not a value");
        }
        return parseBuiltInCall(name, *builtIn);
      }
      const Procedure* procedure = findProcedure(name.text);
      if (procedure == nullptr) {
        throw SyntaxError(name.position, "unknown name '" + name.text + "'");
      }
      if (!procedure->result) {
        throw SyntaxError(name.position, "'" + procedure->name + "' is a Sub: it gives no value");
      }
      return parseProcedureCall(name, *procedure, false);
    }
    expect(TokenKind::Dot, "'.' and a shared method of " + name.text);
    std::string member = expectMemberName();
    Arguments arguments = at(TokenKind::LeftParen) ? parseArguments() : Arguments{};
    return makeExpression(name.position, SharedCall{owner, std::move(member), std::move(arguments)});
  }

  // A call as parsed, checked against its procedure once every definition is known.
  struct PendingCall {
    const ProcedureCall* call;
    SourcePosition position;
    std::vector<SourcePosition> argumentPositions;  // where each argument begins
    const std::vector<Variable>* variables;         // of the caller
  };

  std::vector<Token> tokens_;
  size_t at_ = 0;
  Program& program_;
  const bool interactive_;
  const size_t earlierVariables_;   // of the session's earlier pieces
  const size_t earlierProcedures_;  // of the same
  std::vector<Replacement> replacements_;
  std::vector<Block*> scopes_;
  std::vector<Variable>* variables_;  // of the main script or of the procedure being parsed
  Procedure* procedure_ = nullptr;    // being parsed
  std::vector<std::optional<LoopKind>> enclosing_;  // the loops and Finally blocks around here, innermost last
  std::vector<PendingCall> calls_;
  Depth nesting_{kMaxNesting};
};

// Where the column `column` (counted in characters from 1, as the lexer counts them) begins in
// `line`.
size_t offsetOfColumn(std::string_view line, int column) {
  size_t offset = 0;
  for (int at = 1; offset < line.size(); ++offset) {
    if ((static_cast<unsigned char>(line[offset]) & 0xC0) != 0x80 && at++ == column) {
      break;
    }
  }
  return offset;
}

// The tokens of `line` up to where it stops lexing; each cut is shorter, so the loop ends.
std::vector<Token> tokensUpToAFault(std::string_view line) {
  while (true) {
    try {
      return tokenize(line);
    } catch (const SyntaxError& error) {
      line = line.substr(0, std::min(offsetOfColumn(line, error.position.column), line.size() - 1));
    }
  }
}

// +1 for a line that opens a block, -1 for one that ends a block, 0 otherwise (Else, Case,
// Catch... go on with the block they are in).
int blockChangeOf(std::string_view line) {
  const std::vector<Token> tokens = tokensUpToAFault(line);
  switch (tokens.front().kind) {
    case TokenKind::If: {
      const auto then = std::ranges::find(tokens, TokenKind::Then, &Token::kind);
      const bool statementFollows = then != tokens.end() && then[1].kind != TokenKind::EndOfLine &&
                                    then[1].kind != TokenKind::EndOfFile;
      return statementFollows ? 0 : 1;
    }
    case TokenKind::While:
    case TokenKind::For:
    case TokenKind::Do:
    case TokenKind::Try:
    case TokenKind::Select:
    case TokenKind::Sub:
    case TokenKind::Function:
      return 1;
    case TokenKind::Wend:
    case TokenKind::Next:
    case TokenKind::Loop:
      return -1;
    case TokenKind::End:
      return endsBlock(tokens[1].kind) ? -1 : 0;
    default:
      return 0;
  }
}

}  // namespace

Program parse(std::string_view source) {
  Program program;
  Block statements = Parser(tokenize(source), program, false).run();
  // Only the statements are moved. The main block already holds the slots declared during the
  // parse, and replacing it as a whole would lose them. Calls keep pointing at their procedures
  // when the program is returned, since each procedure is a heap object of its own.
  program.main.statements = std::move(statements.statements);
  return program;
}

Block parseMore(std::string_view source, int firstLine, Program& program, std::vector<Replacement>& replacements) {
  Parser parser(tokenize(source, firstLine), program, true);
  Block statements = parser.run();
  replacements = parser.replacements();
  return statements;
}

int openBlocksAfter(std::string_view source, int open) {
  for (size_t start = 0; start < source.size();) {
    const size_t end = std::min(source.find('\n', start), source.size());
    open = std::max(0, open + blockChangeOf(source.substr(start, end - start)));
    start = end + 1;
  }
  return open;
}

}  // namespace dare::script
