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

#include "script/NonCopyable.h"
#include "script/SyntaxError.h"

namespace dare::script {

// The type a variable is declared with.
struct DeclaredType {
  enum Kind { Integer, UInt64, Double, Boolean, String, Object } kind = Integer;
  const host::Class* objectClass = nullptr;  // Object only
  bool array = false;                        // an array of elements of that type

  bool operator==(const DeclaredType&) const = default;
};

// "Integer", a class name, "array of String".
std::string describe(const DeclaredType& type);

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

// A call of one of the host language's own functions (script/BuiltIns.h).
struct BuiltIn;

struct BuiltInCall {
  const BuiltIn* builtIn;
  Arguments arguments;
};

struct Procedure;

// A call of one of the script's Subs and Functions. An argument for an array parameter is a
// VariableRef of an array variable. `nesting` is how many levels deep the call is written in
// its Sub, Function or main script: the levels the callee's frame adds to its caller's.
struct ProcedureCall {
  const Procedure* procedure;
  Arguments arguments;
  int nesting;
};

// `array(index)`.
struct ElementRef {
  int slot;
  ExpressionPtr index;
};

// `UBound(array)`.
struct UpperBound {
  int slot;
};

struct Expression : NonCopyable {
  using Node = std::variant<Literal, VariableRef, MemberCall, SharedCall, NewObject, Unary, Binary, IsA, BuiltInCall,
                            ProcedureCall, ElementRef, UpperBound>;

  Expression(SourcePosition position, Node node) : position(position), node(std::move(node)) {}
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

// `Dim a, b As Integer, c(3) As String`, or `Const name = value`: the variables in order.
struct Dim {
  struct Declaration {
    int slot;
    ExpressionPtr initialValue;  // null: the type's default; of an array, one as ForEach has it
    ExpressionPtr lastIndex;     // of an array; null: an empty array
  };
  std::vector<Declaration> declarations;
};

// `Redim array(lastIndex)`: the array keeps the elements it has up to there.
struct Redim {
  int slot;
  ExpressionPtr lastIndex;
};

// `array.Append(value)` or `array.Remove(index)`.
struct ArrayChange {
  enum Operation { Append, Remove } operation;
  int slot;
  ExpressionPtr argument;
};

// `variable = value`, `array(index) = value` or `object.member = value` (a property or a
// method's setter routine).
struct Assignment {
  ExpressionPtr target;  // a VariableRef, an ElementRef or a MemberCall
  ExpressionPtr value;
};

struct CallStatement {
  ExpressionPtr call;  // a MemberCall, a SharedCall or a ProcedureCall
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

// `For Each name In array ... Next`: a pass for each index from 0 while the index lies inside the
// array, the variable holding the element there. A loop of the For kind for Exit and Continue.
struct ForEach {
  int slot;
  ExpressionPtr array;  // a VariableRef of an array variable, or a BuiltInCall that gives an array
  Block body;           // with `For Each name As Type`, declares the variable first
};

// `Do [While|Until c] ... Loop [While|Until c]`: the condition is tested before each pass or
// after it, or never.
struct DoLoop {
  ExpressionPtr condition;  // null: none
  bool testedFirst = false;
  bool until = false;  // the loop ends when the condition holds
  Block body;
};

struct Select {
  struct Case {
    Arguments values;  // the case runs when the subject equals one of them
    Block body;
  };
  ExpressionPtr subject;
  std::vector<Case> cases;
  std::optional<Block> otherwise;
};

enum class LoopKind { For, While, Do };

// `Exit For`, `Exit While`, `Exit Do`: leaves the innermost loop of that kind; `Exit` alone, the
// innermost loop.
struct ExitLoop {
  LoopKind loop;
};

// `Continue For`, `Continue While`, `Continue Do`: goes on with the next pass of the innermost
// loop of that kind, its counter moved on or its condition tested; `Continue` alone, of the
// innermost loop.
struct ContinueLoop {
  LoopKind loop;
};

// `Return [value]`: leaves the Sub or Function, a Function with the value as its result. `Exit Sub`
// and `Exit Function` are a Return without a value, which leaves a Function's result its type's
// default.
struct Return {
  ExpressionPtr value;  // null in a Sub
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

// `Quit [status]`: ends the script with the status (null: 0) once the Finally blocks it is in
// have run; no Catch takes it.
struct Quit {
  ExpressionPtr status;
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
  std::variant<Dim, Redim, ArrayChange, Assignment, CallStatement, If, While, For, ForEach, DoLoop, Select, ExitLoop,
               ContinueLoop, Return, Try, Raise, Quit, Print, Show>
      node;
};

struct Variable {
  std::string name;
  DeclaredType type;
  bool constant = false;  // declared by Const: nothing assigns it after its declaration
};

// A Sub, or a Function with a result. Each call runs the body in a frame of its own, which holds
// the parameters (the first variables, in order) and the body's own variables.
struct Procedure {
  struct Parameter {
    bool byRef = false;  // the argument is a variable of the parameter's type, which the body uses
  };
  std::string name;
  SourcePosition position;  // of the name in its definition
  std::vector<Parameter> parameters;
  std::optional<DeclaredType> result;  // a Function's
  Block body;                          // declares the parameters, then the body's variables
  std::vector<Variable> variables;     // by slot
};

struct Program {
  Block main;
  std::vector<Variable> variables;  // by slot
  std::vector<std::unique_ptr<Procedure>> procedures;
};

}  // namespace dare::script
