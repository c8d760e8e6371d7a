/*
 * Tears down expression trees with a work list instead of recursion, so a deeply nested script
 * cannot exhaust the call stack, and names declared types in words. The destructor and
 * takeOperands share one vector that owns each detached operand until its turn comes.
 */
#include "script/Syntax.h"

#include <type_traits>
#include <utility>
#include <vector>

namespace dare::script {
namespace {

// Moves the expression's operands out of it, onto `pending`.
void takeOperands(Expression& expression, std::vector<ExpressionPtr>& pending) {
  const auto take = [&](ExpressionPtr& operand) {
    // An absent operand is skipped, so the destructor can dereference whatever it pops.
    if (operand) {
      pending.push_back(std::move(operand));
    }
  };
  const auto takeAll = [&](Arguments& arguments) {
    for (ExpressionPtr& argument : arguments) {
      take(argument);
    }
  };
  // Node types without a branch add nothing; a new one that holds operands needs its own, or they
  // are freed recursively.
  std::visit(
      [&](auto& node) {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, MemberCall>) {
          take(node.receiver);
          takeAll(node.arguments);
        } else if constexpr (std::is_same_v<Node, SharedCall> || std::is_same_v<Node, NewObject> ||
                             std::is_same_v<Node, BuiltInCall> || std::is_same_v<Node, ProcedureCall>) {
          takeAll(node.arguments);
        } else if constexpr (std::is_same_v<Node, ElementRef>) {
          take(node.index);
        } else if constexpr (std::is_same_v<Node, Unary>) {
          take(node.operand);
        } else if constexpr (std::is_same_v<Node, Binary>) {
          take(node.left);
          take(node.right);
        } else if constexpr (std::is_same_v<Node, IsA>) {
          take(node.object);
        }
      },
      expression.node);
}

}  // namespace

std::string describe(const DeclaredType& type) {
  static constexpr const char* kNames[] = {"Integer", "UInt64", "Double", "Boolean", "String"};
  // The kind indexes kNames, so both orders must agree; Object is tested first and needs a
  // non-null objectClass.
  const std::string element = type.kind == DeclaredType::Object ? type.objectClass->name : kNames[type.kind];
  return type.array ? "array of " + element : element;
}

Expression::~Expression() {
  // Each operand loses its own operands before it goes, so no destructor below this one
  // has anything left to free but itself.
  std::vector<ExpressionPtr> pending;
  takeOperands(*this, pending);
  while (!pending.empty()) {
    // Moved into a local because takeOperands may reallocate the vector.
    ExpressionPtr next = std::move(pending.back());
    pending.pop_back();
    takeOperands(*next, pending);
  }
}

}  // namespace dare::script
