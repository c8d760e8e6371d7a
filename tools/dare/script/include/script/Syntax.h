// The syntax tree of a parsed script. Variables are resolved to slots and classes to the
// registry's classes; members are kept as written and resolved when the script runs.
#pragma once

#include <DareHost.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "script/Lexer.h"

namespace dare::script {

// The type a variable is declared with.
struct DeclaredType {
  enum Kind { Integer, UInt64, Double, Boolean, String, Object } kind = Integer;
  const host::Class* objectClass = nullptr;  // Object only
};

struct Expression;
using ExpressionPtr = std::unique_ptr<Expression>;
using Arguments = std::vector<ExpressionPtr>;

struct Literal {
  std::variant<std::nullptr_t, RBInteger, uint64_t, double, bool, std::string> value;
};

struct VariableRef {
  int slot;
};

// `receiver.member` or `receiver.member(arguments)`: a method call or a property read.
struct MemberCall {
  ExpressionPtr receiver;
  std::string member;
  Arguments arguments;
};

// `Class.member` or `Class.member(arguments)`: a shared method call.
struct SharedCall {
  const host::Class* owner;
  std::string member;
  Arguments arguments;
};

struct NewObject {
  const host::Class* objectClass;
  Arguments arguments;
};

struct Unary {
  enum Operator { Negate, Not } op;
  ExpressionPtr operand;
};

struct Binary {
  enum Operator {
    Add,
    Subtract,
    Multiply,
    Divide,
    IntegerDivide,
    Modulo,
    Equal,
    NotEqual,
    Less,
    Greater,
    LessEqual,
    GreaterEqual,
    Is,
    And,
    Or,
  } op;
  ExpressionPtr left;
  ExpressionPtr right;
};

struct IsA {
  ExpressionPtr object;
  const host::Class* objectClass;
};

// The functions of the host language itself.
enum class BuiltInFunction {
  Str,
  Val,
  Len,
  Chr,
  Asc,
  Hex,
  Args,
  ArgCount,
  GetFolderItem,
  GetTemporaryFolderItem,
  WaitForNotification,
  ListenOnLoopback,
  ConnectToLoopback,
};

struct BuiltInCall {
  BuiltInFunction function;
  Arguments arguments;
};

struct Expression {
  using Node = std::variant<Literal, VariableRef, MemberCall, SharedCall, NewObject, Unary, Binary, IsA, BuiltInCall>;

  Expression(SourcePosition position, Node node) : position(position), node(std::move(node)) {}
  Expression(const Expression&) = delete;
  Expression& operator=(const Expression&) = delete;
  // Frees the subtree in a loop: a chain of 100,000 operators is as deep as it is long.
  ~Expression();

  SourcePosition position;
  Node node;
};

struct Statement;
using StatementPtr = std::unique_ptr<Statement>;

struct Block {
  std::vector<StatementPtr> statements;
  std::vector<int> declaredSlots;  // cleared when the block is left
};

struct Dim {
  int slot;
  ExpressionPtr initialValue;  // null: the type's default
};

// `variable = value` or `object.member = value` (a property or a method's setter routine).
struct Assignment {
  ExpressionPtr target;  // a VariableRef or a MemberCall
  ExpressionPtr value;
};

struct CallStatement {
  ExpressionPtr call;  // a MemberCall or a SharedCall
};

struct If {
  struct Branch {
    ExpressionPtr condition;
    Block body;
  };
  std::vector<Branch> branches;
  std::optional<Block> otherwise;
};

struct While {
  ExpressionPtr condition;
  Block body;
};

struct For {
  int slot;
  ExpressionPtr first;
  ExpressionPtr last;
  ExpressionPtr step;  // null: 1
  Block body;
};

struct Try {
  struct Catch {
    std::optional<int> slot;  // with the class it catches, or nothing: catches every exception
    Block body;
  };
  Block body;
  std::vector<Catch> catches;
  std::optional<Block> finally;
};

struct Raise {
  ExpressionPtr exception;
};

struct Print {
  Arguments values;
};

// A bare expression typed at the REPL: its value is shown, unless it calls a method that gives
// none.
struct Show {
  ExpressionPtr value;
};

struct Statement {
  SourcePosition position;
  std::variant<Dim, Assignment, CallStatement, If, While, For, Try, Raise, Print, Show> node;
};

struct Variable {
  std::string name;
  DeclaredType type;
};

struct Program {
  Block main;
  std::vector<Variable> variables;  // by slot
};

}  // namespace dare::script
