#include "script/Interpreter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "script/BuiltIns.h"
#include "script/Depth.h"
#include "script/Interrupt.h"
#include "script/Notifications.h"
#include "script/Numbers.h"
#include "script/Parser.h"

namespace dare::script {
namespace {

using host::Value;
using Kind = host::Value::Kind;

// The two's complement bits of an Integer or UInt64.
uint64_t toBits(const Value& value) {
  return value.kind() == Kind::Integer ? static_cast<uint64_t>(value.asInteger()) : value.asUInt64();
}

bool isKindOf(const Value& value, const host::Class& ancestor) {
  return value.kind() == Kind::Object && host::ClassOf(value.asObject()).isKindOf(ancestor);
}

// Nil stands for the empty string as well as for no object.
std::string_view textOf(const Value& value) { return value.isNil() ? std::string_view() : value.text(); }

const char* operatorText(Binary::Operator op) {
  static constexpr const char* kTexts[] = {"+", "-", "*", "/", "\\", "Mod", "=", "<>", "<", ">", "<=", ">=", "Is", "And", "Or"};
  return kTexts[op];
}

// The members that a statement may call without using a result: the class declares none of
// that name with a result, or the built-in member gives none.
bool givesValue(const host::Class* owner, std::string_view member, bool shared) {
  for (const host::Class* c = owner; c != nullptr; c = c->superclass) {
    if (!shared && std::ranges::any_of(c->properties, [&](const host::Property& p) { return host::SameName(p.name, member); })) {
      return true;
    }
    for (const host::Method& candidate : shared ? c->sharedMethods : c->methods) {
      if (host::SameName(candidate.declaration.name, member) && candidate.declaration.result) {
        return true;
      }
    }
  }
  return false;
}

bool givesValue(BuiltInMember member) { return member != BuiltInMember::CreateFile && member != BuiltInMember::Delete; }

// What a variable holds: a value, an array, or for a ByRef parameter the caller's variable.
struct Slot {
  Value value;
  std::shared_ptr<Elements> array;
  Slot* target = nullptr;
};

// The variables of the main script or of one call of a Sub or Function.
struct Frame {
  const Procedure* procedure;  // null for the main script
  std::vector<Slot> slots;     // one per variable
  Value result;                // a Function's
};

// What a member call, shared call or New found the last time it ran, for the class of the
// receiver it ran on: the built-in member of the name or else the host's call resolved once, and
// which arguments go byref. A receiver of another class finds them again.
struct CallSite {
  enum class Use : uint8_t { Read, Call };
  const host::Class* receiverClass = nullptr;  // null: nothing kept
  Use use = Use::Call;
  std::optional<BuiltInMember> builtIn;
  std::optional<host::ResolvedCall> resolved;
  std::vector<bool> byRef;  // by argument
};

// How a statement ends: on to the next one, or leaving loops or the procedure.
struct Flow {
  enum Kind { Next, Exit, Continue, Return } kind = Next;
  LoopKind loop = LoopKind::For;  // of Exit and Continue
};

// Whether a loop goes on after a pass whose body ended with `flow` other than Next. When it does
// not, `flow` is what leaves the loop: nothing more after an Exit of this loop.
bool repeats(Flow& flow, LoopKind loop) {
  if ((flow.kind == Flow::Exit || flow.kind == Flow::Continue) && flow.loop == loop) {
    const bool continues = flow.kind == Flow::Continue;
    flow = Flow{};
    return continues;
  }
  return false;
}

// `variable = value`, inlined into the loops that assign on every pass.
void assignInPlace(Value& variable, Value value) {
  std::destroy_at(&variable);
  std::construct_at(&variable, std::move(value));
}

// A call is at the levels of its caller plus those it is nested at there, and the callee's body
// runs one level in, as if it were written out in place of the call (script/Depth.h).
constexpr int kMaxCallLevels = 2000;

// --- Compiled code ---
//
// Each Sub and Function (when it is first called), the main script and each piece of a session
// are compiled once into closures: variables are slots, the operands of Integer and Boolean types
// that the parse knows of run as typed code, and each call site keeps what it resolved to.

using Operation = std::function<Value()>;                      // an expression's value
using ArrayOperation = std::function<std::shared_ptr<Elements>()>;  // where an array is taken
using Link = std::function<Value(Value)>;  // a node of a chain: its value from its operand's
using Action = std::function<Flow()>;      // a statement or a block

// Typed code, and the steps of the expressions it stands for, which whoever runs it spends.
template <class Result>
struct Typed {
  std::function<Result()> code;
  uint64_t steps;
};

// A chain of operators (`a + b + c`, `x.same.same`) this long or shorter nests its closures;
// a longer one runs its links in a loop, so that no chain recurses as deep as it is long.
constexpr size_t kNestedChain = 4;
// Typed code nests no deeper than this: what lies deeper runs as ordinary code.
constexpr int kTypedDepth = 16;

// A call's argument: its value, and the variable that it names (not a constant), which a byref
// parameter takes.
struct CompiledArgument {
  Operation value;
  std::optional<int> variable;
  DeclaredType type;  // of the variable
};
using CompiledArguments = std::vector<CompiledArgument>;

// A built-in's argument: a value, or an array for an array parameter.
struct BuiltInArgument {
  Operation value;
  ArrayOperation array;
};

// A Sub or Function, compiled when it is first called.
struct CompiledProcedure {
  Action body;
};

}  // namespace

class Interpreter {
 public:
  Interpreter(const Program& program, const Environment& environment, uint64_t stepLimit)
      : program_(program),
        environment_(environment),
        memoryBlock_(*host::FindClass("MemoryBlock")),
        main_{nullptr, {}, Value()},
        limited_(stepLimit != 0),
        stepsLeft_(stepLimit) {}

  void run() {
    main_.slots.resize(program_.variables.size());
    compilingMain();
    compileBlock(program_.main)();
  }

  // Gives back what a variable of the main script holds, once a later one of its name hides it.
  void forget(int slot) { main_.slots[slot] = Slot(); }

  // Forgets the code of the procedures from `first` on, which the program is about to lose.
  void forgetProcedures(size_t first) {
    for (size_t i = first; i < program_.procedures.size(); ++i) {
      procedures_.erase(program_.procedures[i].get());
    }
  }

  // Runs statements of the main block that the program has grown by; the variables they declare
  // at the top level stay, unless a statement fails: then the variables that the program grew
  // by hold nothing.
  void runMore(const Block& statements) {
    const size_t earlierVariables = main_.slots.size();
    main_.slots.resize(program_.variables.size());
    compilingMain();
    std::vector<Action> actions;
    for (const StatementPtr& statement : statements.statements) {
      actions.push_back(compile(*statement));
    }
    try {
      for (const Action& action : actions) {
        action();
      }
    } catch (...) {
      main_.slots.resize(earlierVariables);
      throw;
    }
  }

 private:
  // A member call's compiled arguments and its site.
  struct MemberCode {
    const MemberCall& call;
    const Expression& at;
    CompiledArguments arguments;
    CallSite site;
  };

  // --- Raising ---

  [[noreturn]] void raise(const Expression& at, std::string_view className, const std::string& message) {
    Value exception = host::New(className);
    host::SetProperty(exception, "Message", Value::Text(message));
    throw RaisedException{std::move(exception), at.position, {}};
  }

  [[noreturn]] void typeMismatch(const Expression& at, const std::string& expected, const Value& found) {
    raise(at, "RuntimeException", "type mismatch: expected " + expected + ", found " + host::DescribeValue(found));
  }

  // Runs a call of the host runtime; what it refuses or raises becomes a host exception raised
  // at `at`.
  template <class Call>
  auto hostCall(const Expression& at, Call&& call) {
    try {
      return call();
    } catch (const host::HostException& exception) {
      ThrowIfInterruptRequested();  // the exception is what the interrupt made of a blocking call
      throw RaisedException{exception.object(), at.position, {}};
    } catch (const host::CallError& error) {
      raise(at, "RuntimeException", error.what());
    } catch (const BuiltInError& error) {
      raise(at, "RuntimeException", error.what());
    }
  }

  // --- Steps ---

  // Inline where a step is spent: the interrupt and the limit are seldom there.
  [[gnu::always_inline]] void spend(uint64_t steps) {
    if (InterruptRequested() || limited_) [[unlikely]] {
      spendLimited(steps);
    }
  }

  [[gnu::noinline]] void spendLimited(uint64_t steps) {
    ThrowIfInterruptRequested();
    if (limited_) {
      if (steps > stepsLeft_) {
        throw StepLimitReached("the script ran out of steps");
      }
      stepsLeft_ -= steps;
    }
  }

  // A value costs a step for each 64 bytes of a String or a MemoryBlock that it holds.
  void spendOn(const Value& value) {
    if (limited_) [[unlikely]] {
      const size_t bytes = value.kind() == Kind::String   ? value.text().size()
                           : value.kind() == Kind::Object ? host::MemoryBlockBytes(value).size()
                                                          : 0;
      spend(bytes / 64);
    }
  }

  // --- Variables ---

  // The variable in the running frame; a ByRef parameter's is the caller's.
  Slot& slot(int index) {
    Slot& own = frame_->slots[static_cast<size_t>(index)];
    return own.target != nullptr ? *own.target : own;
  }

  // The variable of the code being compiled.
  const Variable& variable(int index) const { return (*variables_)[static_cast<size_t>(index)]; }

  static DeclaredType elementType(const Variable& array) {
    DeclaredType type = array.type;
    type.array = false;
    return type;
  }

  // The array that an array variable holds; a variable that holds none holds an empty one.
  std::shared_ptr<Elements> arrayOf(int index) {
    std::shared_ptr<Elements>& array = slot(index).array;
    if (!array) {
      array = std::make_shared<Elements>();
    }
    return array;
  }

  // The position of `index` in the array; raises when the array has no such element. `what`
  // names the access as the message shows it.
  size_t elementIndex(const Elements& elements, const Value& index, const std::string& what, const Expression& at) {
    const RBInteger number = convert(index, DeclaredType{DeclaredType::Integer}, at).asInteger();
    if (number < 0 || static_cast<size_t>(number) >= elements.size()) {
      raise(at, "OutOfBoundsException",
            what + "(" + std::to_string(number) + ") lies outside the array of " + std::to_string(elements.size()) +
                (elements.size() == 1 ? " element" : " elements"));
    }
    return static_cast<size_t>(number);
  }

  // Gives the array the elements 0 to the last index that `lastIndex` gives: it keeps those it
  // has up to there, and new ones hold the type's default.
  void resize(Elements& elements, const DeclaredType& type, const Operation& lastIndex, const Expression& at) {
    const RBInteger last = convert(lastIndex(), DeclaredType{DeclaredType::Integer}, at).asInteger();
    if (last < -1) {
      raise(at, "RuntimeException", "an array's last index is -1 or more, not " + std::to_string(last));
    }
    const size_t count = static_cast<size_t>(last) + 1;
    if (count > elements.size()) {
      spend((count - elements.size()) / 4);  // 64 bytes of elements a step
    }
    grow(count, at, [&] { elements.resize(count, defaultValue(type)); });
  }

  // Runs what makes the array hold `count` elements; no memory for them raises.
  template <class Growth>
  void grow(size_t count, const Expression& at, Growth&& growth) {
    try {
      growth();
    } catch (const std::bad_alloc&) {
      raise(at, "RuntimeException", "no memory for an array of " + std::to_string(count) + " elements");
    } catch (const std::length_error&) {
      raise(at, "RuntimeException", "no memory for an array of " + std::to_string(count) + " elements");
    }
  }

  // --- Compiling: blocks ---

  // What is compiled next is code of the main script, whose variables are the program's.
  void compilingMain() {
    variables_ = &program_.variables;
    result_ = nullptr;
  }

  // The code of a procedure, compiled the first time it is needed.
  CompiledProcedure& procedureCode(const Procedure& procedure) {
    std::unique_ptr<CompiledProcedure>& code = procedures_[&procedure];
    if (!code) {
      code = std::make_unique<CompiledProcedure>();
    }
    return *code;
  }

  // Compiled while its caller runs, so the caller's compiling goes on afterwards as it was.
  void compileBody(const Procedure& procedure, CompiledProcedure& code) {
    struct Restore {
      Interpreter& interpreter;
      const std::vector<Variable>* variables;
      const DeclaredType* result;
      ~Restore() {
        interpreter.variables_ = variables;
        interpreter.result_ = result;
      }
    } restore{*this, std::exchange(variables_, &procedure.variables),
              std::exchange(result_, procedure.result ? &*procedure.result : nullptr)};
    code.body = compileBlock(procedure.body);
  }

  // The block's variables give back their locks however the block is left; a ByRef parameter
  // lets go of its caller's variable.
  Action compileBlock(const Block& block) {
    if (block.declaredSlots.empty() && block.statements.empty()) {
      return [this] {
        spend(1);
        return Flow{};
      };
    }
    if (block.declaredSlots.empty() && block.statements.size() == 1) {
      return compile(*block.statements.front(), 2);
    }
    std::vector<Action> statements;
    statements.reserve(block.statements.size());
    for (const StatementPtr& statement : block.statements) {
      statements.push_back(compile(*statement));
    }
    return [this, statements = std::move(statements), declared = block.declaredSlots] {
      struct ClearOnExit {
        Frame& frame;
        const std::vector<int>& declared;
        ~ClearOnExit() {
          for (int slot : declared) {
            frame.slots[static_cast<size_t>(slot)] = Slot();
          }
        }
      } clear{*frame_, declared};
      spend(1);
      for (const Action& statement : statements) {
        const Flow flow = statement();
        if (flow.kind != Flow::Next) {
          return flow;
        }
      }
      return Flow{};
    };
  }

  std::optional<Action> compileOptional(const std::optional<Block>& block) {
    return block ? std::optional(compileBlock(*block)) : std::nullopt;
  }

  // --- Compiling: statements ---

  // A statement spends its step, and the steps of the blocks that hold it alone, as it begins.
  Action compile(const Statement& statement, uint64_t steps = 1) {
    return std::visit([&](const auto& node) { return compileStatement(node, steps); }, statement.node);
  }

  Action compileStatement(const Dim& dim, uint64_t steps) {
    struct Declared {
      int slot;
      DeclaredType type;
      const Expression* initialValue;
      Operation value;        // of a value's initial value
      ArrayOperation array;   // of an array's
      const Expression* lastIndex;
      Operation last;
    };
    std::vector<Declared> declarations;
    for (const Dim::Declaration& declaration : dim.declarations) {
      const DeclaredType& type = variable(declaration.slot).type;
      Declared declared{declaration.slot, type, declaration.initialValue.get(), {}, {}, declaration.lastIndex.get(), {}};
      if (declaration.initialValue) {
        if (type.array) {
          declared.array = compileArray(*declaration.initialValue);
        } else {
          declared.value = compile(*declaration.initialValue);
        }
      }
      if (declaration.lastIndex) {
        declared.last = compile(*declaration.lastIndex);
      }
      declarations.push_back(std::move(declared));
    }
    return [this, steps, declarations = std::move(declarations)] {
      spend(steps);
      for (const Declared& declared : declarations) {
        if (!declared.type.array) {
          slot(declared.slot).value = declared.initialValue ? convert(declared.value(), declared.type, *declared.initialValue)
                                                            : defaultValue(declared.type);
          continue;
        }
        if (declared.initialValue) {
          slot(declared.slot).array = declared.array();
          continue;
        }
        auto elements = std::make_shared<Elements>();
        if (declared.lastIndex) {
          DeclaredType element = declared.type;
          element.array = false;
          resize(*elements, element, declared.last, *declared.lastIndex);
        }
        slot(declared.slot).array = std::move(elements);
      }
      return Flow{};
    };
  }

  Action compileStatement(const Redim& redim, uint64_t steps) {
    return [this, steps, array = redim.slot, type = elementType(variable(redim.slot)), last = compile(*redim.lastIndex),
            at = redim.lastIndex.get()] {
      spend(steps);
      const std::shared_ptr<Elements> elements = arrayOf(array);
      resize(*elements, type, last, *at);
      return Flow{};
    };
  }

  Action compileStatement(const ArrayChange& change, uint64_t steps) {
    return [this, steps, operation = change.operation, array = change.slot, type = elementType(variable(change.slot)),
            argument = compile(*change.argument), at = change.argument.get()] {
      spend(steps);
      const Value value = argument();
      const std::shared_ptr<Elements> elements = arrayOf(array);
      if (operation == ArrayChange::Append) {
        Value element = convert(value, type, *at);
        grow(elements->size() + 1, *at, [&] { elements->push_back(std::move(element)); });
      } else {
        const size_t index = elementIndex(*elements, value, "Remove", *at);
        elements->erase(elements->begin() + static_cast<std::ptrdiff_t>(index));
      }
      return Flow{};
    };
  }

  Action compileStatement(const Assignment& assignment, uint64_t steps) {
    const Expression& target = *assignment.target;
    const Expression& assigned = *assignment.value;
    if (const auto* reference = std::get_if<VariableRef>(&target.node)) {
      const Variable& variable = this->variable(reference->slot);
      // An array variable takes the array itself, shared as an argument shares it.
      if (variable.type.array) {
        return [this, steps, index = reference->slot, array = compileArray(assigned)] {
          spend(steps);
          slot(index).array = array();
          return Flow{};
        };
      }
      if (variable.type.kind == DeclaredType::Integer) {
        if (std::optional<Typed<RBInteger>> integer = compileTyped<RBInteger>(assigned)) {
          return [this, index = reference->slot, value = std::move(integer->code), steps = steps + integer->steps] {
            spend(steps);
            slot(index).value = Value::Integer(value());
            return Flow{};
          };
        }
      }
      if (const std::optional<int> receiver = memberReadOfVariable(assigned)) {
        // One closure for the read and the assignment, which a loop makes on every pass.
        return [this, steps = steps + 2, index = reference->slot, type = variable.type, receiver = *receiver,
                code = compileMember(std::get<MemberCall>(assigned.node), assigned)] {
          spend(steps);
          Value value = readVariableMember(*code, receiver);
          convertInPlace(value, type, code->at);
          slot(index).value = std::move(value);
          return Flow{};
        };
      }
      return [this, steps, index = reference->slot, type = variable.type, value = compile(assigned), at = &assigned] {
        spend(steps);
        slot(index).value = convert(value(), type, *at);
        return Flow{};
      };
    }
    if (const auto* element = std::get_if<ElementRef>(&target.node)) {
      // The index and the value first: either may change the array.
      return [this, steps, array = element->slot, name = variable(element->slot).name, type = elementType(variable(element->slot)),
              index = compile(*element->index), value = compile(assigned), indexAt = element->index.get(), at = &assigned] {
        spend(steps);
        const Value position = index();
        Value converted = convert(value(), type, *at);
        const std::shared_ptr<Elements> elements = arrayOf(array);
        (*elements)[elementIndex(*elements, position, name, *indexAt)] = std::move(converted);
        return Flow{};
      };
    }
    const auto& member = std::get<MemberCall>(target.node);
    return [this, steps, receiver = compile(*member.receiver), code = compileMember(member, target), value = compile(assigned)] {
      spend(steps);
      const Value object = receiver();
      CallArguments arguments(code->arguments.size());
      evaluateArguments(code->arguments, arguments);
      const Value assignedValue = value();
      if (builtInMemberOf(*code, object) == BuiltInMember::Byte) {
        hostCall(code->at, [&] { assignByte(object, arguments.values(), assignedValue); });
        return Flow{};
      }
      hostCall(code->at, [&] { host::SetProperty(object, code->call.member, assignedValue, arguments.vector()); });
      return Flow{};
    };
  }

  Action compileStatement(const CallStatement& statement, uint64_t steps) {
    const Expression& call = *statement.call;
    if (const auto* member = std::get_if<MemberCall>(&call.node)) {
      return [this, steps, receiver = compile(*member->receiver), code = compileMember(*member, call)] {
        spend(steps);
        const Value object = receiver();
        callMember(*code, object);
        return Flow{};
      };
    }
    return [this, steps, value = compile(call)] {
      spend(steps);
      value();
      return Flow{};
    };
  }

  // The value of the expression, or nothing shown for a call of a member that gives none.
  Action compileStatement(const Show& show, uint64_t steps) {
    const Expression& expression = *show.value;
    if (givesArray(expression)) {
      return [this, steps, shown = compilePrintedArray(expression)] {
        spend(steps);
        writeLine(shown());
        return Flow{};
      };
    }
    if (const auto* member = std::get_if<MemberCall>(&expression.node)) {
      return [this, steps, receiver = compile(*member->receiver), code = compileMember(*member, expression)] {
        spend(steps);
        const Value object = receiver();
        const std::optional<BuiltInMember> builtIn = builtInMemberOf(*code, object);
        if (builtIn ? !givesValue(*builtIn) : !givesValue(methodsOf(object), code->call.member, false)) {
          callMember(*code, object);
          return Flow{};
        }
        showValue(readMember(*code, object));
        return Flow{};
      };
    }
    const auto* shared = std::get_if<SharedCall>(&expression.node);
    return [this, steps, value = compile(expression), silent = shared != nullptr && !givesValue(shared->owner, shared->member, true)] {
      spend(steps);
      const Value shown = value();
      if (!silent) {
        showValue(shown);
      }
      return Flow{};
    };
  }

  void showValue(const Value& value) { writeLine(value.isNil() ? std::string("Nil") : printed(value)); }

  Action compileStatement(const If& statement, uint64_t steps) {
    struct Branch {
      Typed<bool> condition;
      Action body;
    };
    std::vector<Branch> branches;
    for (const If::Branch& branch : statement.branches) {
      branches.push_back({compileCondition(*branch.condition), compileBlock(branch.body)});
    }
    std::optional<Action> otherwise = compileOptional(statement.otherwise);
    if (branches.size() == 1 && !otherwise) {
      return [this, steps, condition = std::move(branches.front().condition), body = std::move(branches.front().body)] {
        spend(steps + condition.steps);
        return condition.code() ? body() : Flow{};
      };
    }
    return [this, steps, branches = std::move(branches), otherwise = std::move(otherwise)] {
      spend(steps);
      for (const Branch& branch : branches) {
        spend(branch.condition.steps);
        if (branch.condition.code()) {
          return branch.body();
        }
      }
      return otherwise ? (*otherwise)() : Flow{};
    };
  }

  Action compileStatement(const While& loop, uint64_t steps) {
    return [this, steps, condition = compileCondition(*loop.condition), body = compileBlock(loop.body)] {
      spend(steps);
      while (true) {
        spend(condition.steps);
        if (!condition.code()) {
          return Flow{};
        }
        Flow flow = body();
        if (flow.kind != Flow::Next && !repeats(flow, LoopKind::While)) [[unlikely]] {
          return flow;
        }
      }
    };
  }

  // A condition tested first is tested before every pass; one tested last after every pass.
  Action compileStatement(const DoLoop& loop, uint64_t steps) {
    std::optional<Typed<bool>> condition;
    if (loop.condition) {
      condition = compileCondition(*loop.condition);
    }
    return [this, steps, condition = std::move(condition), testedFirst = loop.testedFirst, until = loop.until,
            body = compileBlock(loop.body)] {
      spend(steps);
      const auto goesOn = [&] {
        if (!condition) {
          return true;
        }
        spend(condition->steps);
        return condition->code() != until;
      };
      if (testedFirst && !goesOn()) {
        return Flow{};
      }
      while (true) {
        Flow flow = body();
        if (flow.kind != Flow::Next && !repeats(flow, LoopKind::Do)) [[unlikely]] {
          return flow;
        }
        if (!goesOn()) {
          return Flow{};
        }
      }
    };
  }

  // The first case with a value equal to the subject runs, or else Case Else.
  Action compileStatement(const Select& statement, uint64_t steps) {
    struct Case {
      std::vector<std::pair<Operation, const Expression*>> values;
      Action body;
    };
    std::vector<Case> cases;
    for (const Select::Case& clause : statement.cases) {
      Case compiled{{}, compileBlock(clause.body)};
      for (const ExpressionPtr& value : clause.values) {
        compiled.values.emplace_back(compile(*value), value.get());
      }
      cases.push_back(std::move(compiled));
    }
    return [this, steps, subject = compile(*statement.subject), cases = std::move(cases), otherwise = compileOptional(statement.otherwise)] {
      spend(steps);
      const Value value = subject();
      for (const Case& clause : cases) {
        for (const auto& [candidate, at] : clause.values) {
          if (compare(Binary::Equal, value, candidate(), *at)) {
            return clause.body();
          }
        }
      }
      return otherwise ? (*otherwise)() : Flow{};
    };
  }

  Action compileStatement(const ExitLoop& exit, uint64_t steps) {
    return [this, steps, loop = exit.loop] {
      spend(steps);
      return Flow{Flow::Exit, loop};
    };
  }

  Action compileStatement(const ContinueLoop& next, uint64_t steps) {
    return [this, steps, loop = next.loop] {
      spend(steps);
      return Flow{Flow::Continue, loop};
    };
  }

  Action compileStatement(const Return& statement, uint64_t steps) {
    if (!statement.value) {
      return [this, steps] {
        spend(steps);
        return Flow{Flow::Return};
      };
    }
    return [this, steps, value = compile(*statement.value), type = *result_, at = statement.value.get()] {
      spend(steps);
      frame_->result = convert(value(), type, *at);
      return Flow{Flow::Return};
    };
  }

  // After each pass the counter moves on by the step; the loop ends when that passes the last
  // value, or when the counter cannot move on: its type cannot hold the sum, or a Double sum
  // rounds back to the counter itself. The counter then keeps its last value.
  Action compileStatement(const For& loop, uint64_t steps) {
    std::optional<Operation> step;
    if (loop.step) {
      step = compile(*loop.step);
    }
    return [this, steps, counterSlot = loop.slot, type = variable(loop.slot).type, first = compile(*loop.first),
            firstAt = loop.first.get(), last = compile(*loop.last), lastAt = loop.last.get(), step = std::move(step),
            stepAt = loop.step.get(), body = compileBlock(loop.body)] {
      spend(steps);
      Value& counter = slot(counterSlot).value;
      counter = convert(first(), type, *firstAt);
      const Value end = number(last(), *lastAt);
      const Value by = step ? forStep((*step)(), type, *stepAt) : convert(Value::Integer(1), type, *firstAt);
      if (counter.kind() == Kind::Integer && end.kind() == Kind::Integer && by.kind() == Kind::Integer) {
        return countIntegers(counter, end.asInteger(), by.asInteger(), body);
      }
      const bool descending = toDouble(by) < 0;
      while (notPast(counter, end, descending)) {
        Flow flow = body();
        if (flow.kind != Flow::Next && !repeats(flow, LoopKind::For)) [[unlikely]] {
          return flow;
        }
        std::optional<Value> next = nextCount(counter, by);
        if (!next) {
          break;
        }
        counter = std::move(*next);
      }
      return Flow{};
    };
  }

  // The For loop of an Integer counter, last value and step. The body may assign the counter,
  // which is read again after each pass.
  static Flow countIntegers(Value& counter, RBInteger last, RBInteger step, const Action& body) {
    return step < 0 ? countIntegers(counter, last, step, body, std::greater_equal<>())
                    : countIntegers(counter, last, step, body, std::less_equal<>());
  }

  template <class NotPast>
  static Flow countIntegers(Value& counter, RBInteger last, RBInteger step, const Action& body, NotPast notPast) {
    for (RBInteger count = counter.asInteger(); notPast(count, last);) {
      Flow flow = body();
      if (flow.kind != Flow::Next && !repeats(flow, LoopKind::For)) [[unlikely]] {
        return flow;
      }
      if (__builtin_add_overflow(counter.asInteger(), step, &count)) {
        break;
      }
      assignInPlace(counter, Value::Integer(count));
    }
    return Flow{};
  }

  // The body may change the array: each pass takes the element at the next index, while there is
  // one, as an assignment to the variable takes it.
  Action compileStatement(const ForEach& loop, uint64_t steps) {
    return [this, steps, array = compileArray(*loop.array), at = loop.array.get(), element = loop.slot, type = variable(loop.slot).type,
            body = compileBlock(loop.body)] {
      spend(steps);
      const std::shared_ptr<Elements> elements = array();
      for (size_t index = 0; index < elements->size(); ++index) {
        slot(element).value = convert((*elements)[index], type, *at);
        Flow flow = body();
        if (flow.kind != Flow::Next && !repeats(flow, LoopKind::For)) [[unlikely]] {
          return flow;
        }
      }
      return Flow{};
    };
  }

  // The step as an assignment to the counter converts it (a negative step of a UInt64 counter as
  // an Integer); a step that converts to 0 would never end the loop, so it is refused.
  Value forStep(const Value& given, const DeclaredType& counterType, const Expression& at) {
    const Value written = number(given, at);
    DeclaredType type = counterType;
    if (type.kind == DeclaredType::UInt64 && toDouble(written) < 0) {
      type.kind = DeclaredType::Integer;
    }
    Value step = convert(written, type, at);
    if (toDouble(step) == 0) {
      const char* article = counterType.kind == DeclaredType::Integer ? "an " : "a ";
      raise(at, "RuntimeException",
            "a For loop's step must not be 0 (Step " + formatValue(written) + " on " + article + describe(counterType) + " counter)");
    }
    return step;
  }

  // Whether the counter has not passed the last value; NaN has passed every value.
  static bool notPast(const Value& counter, const Value& last, bool descending) {
    if (counter.kind() == Kind::Double || last.kind() == Kind::Double) {
      const double a = toDouble(counter);
      const double b = toDouble(last);
      return descending ? a >= b : a <= b;
    }
    const int order = compareNumbers(counter, last);
    return descending ? order >= 0 : order <= 0;
  }

  // Calls `f` with the Integer or UInt64 as its own C++ type.
  template <class F>
  static auto withInteger(const Value& value, F&& f) {
    return value.kind() == Kind::Integer ? f(value.asInteger()) : f(value.asUInt64());
  }

  // counter + step as a value of the counter's type, computed exactly; nothing when the type
  // cannot hold it, or when a Double step too small for the counter leaves it where it was.
  static std::optional<Value> nextCount(const Value& counter, const Value& step) {
    if (counter.kind() == Kind::Double) {
      const double next = counter.asDouble() + step.asDouble();
      return next == counter.asDouble() ? std::nullopt : std::optional(Value::Double(next));
    }
    return withInteger(counter, [&](auto a) {
      return withInteger(step, [&](auto b) -> std::optional<Value> {
        decltype(a) sum{};
        if (__builtin_add_overflow(a, b, &sum)) {
          return std::nullopt;
        }
        if constexpr (std::is_same_v<decltype(sum), uint64_t>) {
          return Value::UInt64(sum);
        } else {
          return Value::Integer(sum);
        }
      });
    });
  }

  // A Finally block runs however the Try is left, by a Quit too; it leaves no loop and no
  // procedure itself. What it raises or quits with replaces what was on its way out.
  Action compileStatement(const Try& statement, uint64_t steps) {
    struct Catch {
      std::optional<int> slot;
      const host::Class* caught;  // null: every exception
      Action body;
    };
    std::vector<Catch> catches;
    for (const Try::Catch& clause : statement.catches) {
      catches.push_back({clause.slot, clause.slot ? variable(*clause.slot).type.objectClass : nullptr, compileBlock(clause.body)});
    }
    return [this, steps, body = compileBlock(statement.body), catches = std::move(catches), finally = compileOptional(statement.finally)] {
      spend(steps);
      Flow flow;
      std::variant<std::monostate, RaisedException, QuitRequested> pending;
      const auto runPart = [&](const Action& part) {
        try {
          flow = part();
        } catch (RaisedException& raised) {
          pending = std::move(raised);
        } catch (const QuitRequested& quit) {
          pending = quit;
        }
      };
      runPart(body);
      if (auto* raised = std::get_if<RaisedException>(&pending)) {
        for (const Catch& clause : catches) {
          if (clause.caught != nullptr && !isKindOf(raised->object, *clause.caught)) {
            continue;
          }
          if (clause.slot) {
            slot(*clause.slot).value = std::move(raised->object);
          }
          pending = std::monostate();
          runPart(clause.body);
          break;
        }
      }
      if (finally) {
        (*finally)();
      }
      if (auto* raised = std::get_if<RaisedException>(&pending)) {
        throw std::move(*raised);
      }
      if (const auto* quit = std::get_if<QuitRequested>(&pending)) {
        throw *quit;
      }
      return flow;
    };
  }

  Action compileStatement(const Raise& statement, uint64_t steps) {
    return [this, steps, exception = compile(*statement.exception), at = statement.exception.get()]() -> Flow {
      spend(steps);
      Value raised = exception();
      if (raised.isNil()) {
        raise(*at, "NilObjectException", "Raise of Nil");
      }
      if (raised.kind() != Kind::Object) {
        typeMismatch(*at, "an exception object", raised);
      }
      throw RaisedException{std::move(raised), at->position, {}};
    };
  }

  Action compileStatement(const Quit& statement, uint64_t steps) {
    std::optional<Operation> status;
    if (statement.status) {
      status = compile(*statement.status);
    }
    return [this, steps, status = std::move(status), at = statement.status.get()]() -> Flow {
      spend(steps);
      RBInteger code = 0;
      if (status) {
        code = convert((*status)(), DeclaredType{DeclaredType::Integer}, *at).asInteger();
        if (code < 0 || code > 255) {
          raise(*at, "RuntimeException", "Quit takes a status from 0 to 255, not " + std::to_string(code));
        }
      }
      throw QuitRequested{static_cast<int>(code)};
    };
  }

  Action compileStatement(const Print& statement, uint64_t steps) {
    std::vector<std::function<std::string()>> values;
    for (const ExpressionPtr& value : statement.values) {
      if (givesArray(*value)) {
        values.push_back(compilePrintedArray(*value));
      } else {
        values.push_back([shown = compile(*value)] { return printed(shown()); });
      }
    }
    return [this, steps, values = std::move(values)] {
      spend(steps);
      std::string line;
      for (size_t i = 0; i < values.size(); ++i) {
        line += i == 0 ? "" : " ";
        line += values[i]();
      }
      writeLine(line);
      return Flow{};
    };
  }

  // A value as Print shows it; an object as "[Class]", as the REPL shows it too.
  static std::string printed(const Value& value) {
    return value.kind() == Kind::Object ? "[" + host::ClassOf(value.asObject()).name + "]" : formatValue(value);
  }

  // An array as Print and the REPL show it: its elements in brackets, each as Print shows it,
  // except that an array of objects shows Nil as "Nil".
  std::function<std::string()> compilePrintedArray(const Expression& expression) {
    const auto* reference = std::get_if<VariableRef>(&expression.node);
    const bool objects = reference != nullptr && variable(reference->slot).type.kind == DeclaredType::Object;
    return [this, array = compileArray(expression), objects] {
      const std::shared_ptr<Elements> elements = array();
      spend(elements->size() / 4);  // 64 bytes of elements a step
      std::string text = "[";
      for (size_t i = 0; i < elements->size(); ++i) {
        const Value& element = (*elements)[i];
        text += i == 0 ? "" : ", ";
        text += objects && element.isNil() ? "Nil" : printed(element);
      }
      return text + "]";
    };
  }

  // Flushed at once, so that the line lands before what the module writes to descriptor 1.
  static void writeLine(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  // --- Values of declared types ---

  static Value defaultValue(const DeclaredType& type) {
    switch (type.kind) {
      case DeclaredType::Integer:
        return Value::Integer(0);
      case DeclaredType::UInt64:
        return Value::UInt64(0);
      case DeclaredType::Double:
        return Value::Double(0);
      case DeclaredType::Boolean:
        return Value::Boolean(false);
      default:
        return Value();
    }
  }

  // `value` as a variable of `type` holds it: numbers convert to one another, a String becomes
  // a new MemoryBlock of its bytes. Most values are of the type already, which is tested first.
  Value convert(Value value, const DeclaredType& type, const Expression& at) {
    convertInPlace(value, type, at);
    return value;
  }

  [[gnu::always_inline]] void convertInPlace(Value& value, const DeclaredType& type, const Expression& at) {
    // By DeclaredType::Kind: the kind of value that a variable of the type holds as it is given.
    static constexpr Kind kHeldAsGiven[] = {Kind::Integer, Kind::UInt64, Kind::Double, Kind::Boolean, Kind::String, Kind::Nil};
    if (value.kind() != kHeldAsGiven[type.kind]) [[unlikely]] {
      value = convertOtherwise(std::move(value), type, at);
    }
  }

  [[gnu::noinline]] Value convertOtherwise(Value value, const DeclaredType& type, const Expression& at) {
    switch (type.kind) {
      case DeclaredType::Integer:
      case DeclaredType::UInt64:
        if (value.kind() == Kind::Double) {
          return integerFromDouble(value.asDouble(), type.kind == DeclaredType::UInt64, at);
        }
        if (value.kind() == Kind::Integer || value.kind() == Kind::UInt64) {
          // A number that the type cannot hold is refused, never wrapped, as a call refuses it.
          const bool toUInt64 = type.kind == DeclaredType::UInt64;
          if (toUInt64 ? value.kind() == Kind::Integer && value.asInteger() < 0
                       : value.kind() == Kind::UInt64 && value.asUInt64() > static_cast<uint64_t>(INTPTR_MAX)) {
            outOfRange(at, value, toUInt64);
          }
          const uint64_t bits = toBits(value);
          return toUInt64 ? Value::UInt64(bits) : Value::Integer(static_cast<RBInteger>(bits));
        }
        break;
      case DeclaredType::Double:
        if (isNumber(value)) {
          return Value::Double(toDouble(value));
        }
        break;
      case DeclaredType::Boolean:
        if (value.kind() == Kind::Boolean) {
          return value;
        }
        break;
      case DeclaredType::String:
        if (value.kind() == Kind::String || value.isNil()) {
          return value;
        }
        break;
      case DeclaredType::Object:
        if (value.isNil() || isKindOf(value, *type.objectClass)) {
          return value;
        }
        if (value.kind() == Kind::String && type.objectClass == &memoryBlock_) {
          return memoryBlockOf(value.text(), at);
        }
        break;
    }
    typeMismatch(at, describe(type), value);
  }

  Value integerFromDouble(double value, bool unsignedResult, const Expression& at) {
    if (std::optional<Value> integer = integerInRange(value, unsignedResult)) {
      return std::move(*integer);
    }
    outOfRange(at, Value::Double(value), unsignedResult);
  }

  [[noreturn]] void outOfRange(const Expression& at, const Value& number, bool unsignedResult) {
    raise(at, "RuntimeException", formatValue(number) + " is out of the range of " + (unsignedResult ? "UInt64" : "Integer"));
  }

  // The Double toward zero as an Integer or a UInt64; nothing when out of that type's range.
  static std::optional<Value> integerInRange(double value, bool unsignedResult) {
    // The limits are powers of two, exact as doubles; NaN fits neither range.
    constexpr double kIntegerLimit = -static_cast<double>(std::numeric_limits<RBInteger>::min());
    constexpr double kUInt64Limit = 18446744073709551616.0;
    const double truncated = std::trunc(value);
    if (unsignedResult ? (truncated >= 0 && truncated < kUInt64Limit)
                       : (truncated >= -kIntegerLimit && truncated < kIntegerLimit)) {
      return unsignedResult ? Value::UInt64(static_cast<uint64_t>(truncated)) : Value::Integer(static_cast<RBInteger>(truncated));
    }
    return std::nullopt;
  }

  Value memoryBlockOf(std::string_view bytes, const Expression& at) {
    Value block = host::NewMemoryBlock(static_cast<RBInteger>(bytes.size()));
    if (block.isNil()) {
      raise(at, "RuntimeException", "no memory for a MemoryBlock of " + std::to_string(bytes.size()) + " bytes");
    }
    std::ranges::copy(bytes, host::MemoryBlockBytes(block).begin());
    return block;
  }

  // The Boolean that `expression` gave.
  bool truth(const Value& value, const Expression& expression) {
    if (value.kind() != Kind::Boolean) {
      typeMismatch(expression, "Boolean", value);
    }
    return value.asBoolean();
  }

  Value number(Value value, const Expression& expression) {
    if (!isNumber(value)) {
      typeMismatch(expression, "a number", value);
    }
    return value;
  }

  // --- Compiling: expressions ---

  // Each expression that runs spends a step, and one more for each 64 bytes of a String or a
  // MemoryBlock that it gives.
  Value counted(Value value) {
    spendOn(value);
    return value;
  }

  // The operand that a Binary, a member or IsA evaluates first chains nodes into a spine, which
  // is as deep as a chain such as `a + b + c` is long.
  static const Expression* chainedOperand(const Expression& expression) {
    if (const auto* binary = std::get_if<Binary>(&expression.node)) {
      return binary->left.get();
    }
    if (const auto* member = std::get_if<MemberCall>(&expression.node)) {
      return member->receiver.get();
    }
    if (const auto* isA = std::get_if<IsA>(&expression.node)) {
      return isA->object.get();
    }
    return nullptr;
  }

  Operation compile(const Expression& expression) {
    if (std::optional<Typed<RBInteger>> integer = compileTyped<RBInteger>(expression)) {
      return [this, code = std::move(integer->code), steps = integer->steps] {
        spend(steps);
        return Value::Integer(code());
      };
    }
    if (std::optional<Typed<bool>> condition = compileTyped<bool>(expression)) {
      return [this, code = std::move(condition->code), steps = condition->steps] {
        spend(steps);
        return Value::Boolean(code());
      };
    }
    return std::visit([&](const auto& node) { return compileNode(node, expression); }, expression.node);
  }

  // Chained nodes: the spine from the top down, and what its lowest node operates on, which is
  // no chain.
  template <class Node>
    requires std::is_same_v<Node, Binary> || std::is_same_v<Node, MemberCall> || std::is_same_v<Node, IsA>
  Operation compileNode(const Node&, const Expression& expression) {
    if (const std::optional<int> receiver = memberReadOfVariable(expression)) {
      return [this, code = compileMember(std::get<MemberCall>(expression.node), expression), receiver = *receiver] {
        spend(2);
        return readVariableMember(*code, receiver);
      };
    }
    std::vector<const Expression*> spine;
    for (const Expression* node = &expression; chainedOperand(*node) != nullptr; node = chainedOperand(*node)) {
      spine.push_back(node);
    }
    Operation operation = compile(*chainedOperand(*spine.back()));
    if (spine.size() <= kNestedChain) {
      for (auto node = spine.rbegin(); node != spine.rend(); ++node) {
        operation = [operand = std::move(operation), link = compileLink(**node)] { return link(operand()); };
      }
      return operation;
    }
    std::vector<Link> links;
    links.reserve(spine.size());
    for (auto node = spine.rbegin(); node != spine.rend(); ++node) {
      links.push_back(compileLink(**node));
    }
    return [operand = std::move(operation), links = std::move(links)] {
      Value value = operand();
      for (const Link& link : links) {
        value = link(std::move(value));
      }
      return value;
    };
  }

  // The receiver's variable of `variable.member` without arguments, or nothing.
  static std::optional<int> memberReadOfVariable(const Expression& expression) {
    const auto* member = std::get_if<MemberCall>(&expression.node);
    const auto* receiver = member != nullptr ? std::get_if<VariableRef>(&member->receiver->node) : nullptr;
    return receiver != nullptr && member->arguments.empty() ? std::optional(receiver->slot) : std::nullopt;
  }

  // `variable.member` without arguments, whose caller spends the steps of its two nodes: the
  // receiver is read where the variable holds it, since nothing runs between the read and the
  // call.
  [[gnu::always_inline]] Value readVariableMember(MemberCode& code, int receiverSlot) {
    const Value& receiver = slot(receiverSlot).value;
    spendOn(receiver);
    Value value = readMember(code, receiver);
    spendOn(value);
    return value;
  }

  Link compileLink(const Expression& expression) {
    if (const auto* binary = std::get_if<Binary>(&expression.node)) {
      return compileBinary(*binary, expression);
    }
    if (const auto* member = std::get_if<MemberCall>(&expression.node)) {
      return [this, code = compileMember(*member, expression)](Value receiver) {
        spend(1);
        return counted(readMember(*code, receiver));
      };
    }
    const IsA& isA = std::get<IsA>(expression.node);
    return [this, objectClass = isA.objectClass, at = isA.object.get()](Value object) {
      spend(1);
      if (!object.isNil() && object.kind() != Kind::Object) {
        typeMismatch(*at, "an object", object);
      }
      return Value::Boolean(isKindOf(object, *objectClass));
    };
  }

  Operation compileNode(const Literal& literal, const Expression&) {
    if (const auto* text = std::get_if<std::string>(&literal.value)) {
      return [this, text = *text] {
        spend(1);
        return counted(Value::Text(text));
      };
    }
    Value constant = std::visit(
        [](const auto& written) -> Value {
          using Constant = std::decay_t<decltype(written)>;
          if constexpr (std::is_same_v<Constant, std::nullptr_t> || std::is_same_v<Constant, std::string>) {
            return Value();
          } else if constexpr (std::is_same_v<Constant, RBInteger>) {
            return Value::Integer(written);
          } else if constexpr (std::is_same_v<Constant, uint64_t>) {
            return Value::UInt64(written);
          } else if constexpr (std::is_same_v<Constant, double>) {
            return Value::Double(written);
          } else {
            return Value::Boolean(written);
          }
        },
        literal.value);
    return [this, constant = std::move(constant)] {
      spend(1);
      return constant;
    };
  }

  Operation compileNode(const VariableRef& reference, const Expression&) {
    return [this, index = reference.slot] {
      spend(1);
      return counted(slot(index).value);
    };
  }

  Operation compileNode(const ElementRef& element, const Expression&) {
    return [this, array = element.slot, name = variable(element.slot).name, index = compile(*element.index),
            at = element.index.get()] {
      spend(1);
      const Value position = index();
      const std::shared_ptr<Elements> elements = arrayOf(array);
      return counted((*elements)[elementIndex(*elements, position, name, *at)]);
    };
  }

  Operation compileNode(const UpperBound& bound, const Expression&) {
    return [this, array = bound.slot] {
      spend(1);
      return Value::Integer(static_cast<RBInteger>(arrayOf(array)->size()) - 1);
    };
  }

  Operation compileNode(const Unary& unary, const Expression& at) {
    return [this, op = unary.op, operand = compile(*unary.operand), operandAt = unary.operand.get(), at = &at] {
      spend(1);
      const Value value = operand();
      if (op == Unary::Not) {
        if (value.kind() != Kind::Boolean) {
          typeMismatch(*operandAt, "Boolean", value);
        }
        return Value::Boolean(!value.asBoolean());
      }
      switch (value.kind()) {
        case Kind::Integer:
          return Value::Integer(static_cast<RBInteger>(0 - static_cast<uint64_t>(value.asInteger())));
        case Kind::UInt64:
          return Value::UInt64(0 - value.asUInt64());
        case Kind::Double:
          return Value::Double(-value.asDouble());
        default:
          typeMismatch(*at, "a number", value);
      }
    };
  }

  Operation compileNode(const BuiltInCall& call, const Expression& at) {
    return [this, call = compileBuiltInCall(call, at)] {
      spend(1);
      return counted(std::get<Value>(call()));
    };
  }

  Operation compileNode(const SharedCall& call, const Expression& at) {
    auto site = std::make_shared<CallSite>();
    return [this, call = &call, at = &at, arguments = compileArguments(call.arguments), site] {
      spend(1);
      sharedSite(*site, call->owner, call->member, arguments.size(), true);
      CallArguments values(arguments.size());
      evaluateArguments(arguments, values, site->byRef);
      sharedSite(*site, call->owner, call->member, arguments.size(), true);  // the arguments may have run it again
      return counted(callWith(*at, values, [&] {
        if (!site->resolved) {
          site->resolved = host::ResolvedCall::ResolveShared(call->owner->name, call->member, values.values());
        }
        return site->resolved->call(values.values());
      }));
    };
  }

  // The host resolves a constructor as it creates the object, so the site keeps which arguments
  // go byref.
  Operation compileNode(const NewObject& creation, const Expression& at) {
    auto site = std::make_shared<CallSite>();
    return [this, creation = &creation, at = &at, arguments = compileArguments(creation.arguments), site] {
      spend(1);
      sharedSite(*site, creation->objectClass, "Constructor", arguments.size(), false);
      CallArguments values(arguments.size());
      evaluateArguments(arguments, values, site->byRef);
      return counted(callWith(*at, values, [&] { return host::New(creation->objectClass->name, values.vector()); }));
    };
  }

  // Runs the body in a frame of its own: array parameters share the caller's arrays, ByRef ones
  // stand for the caller's variables, the others hold the arguments' values.
  Operation compileNode(const ProcedureCall& call, const Expression& at) {
    struct Passed {
      enum { Array, ByRef, Value } how;
      int variable;  // of the caller: an Array's or a ByRef's
      Operation value;
      const Expression* at;
      DeclaredType type;
    };
    const Procedure& procedure = *call.procedure;
    std::vector<Passed> passed;
    for (size_t i = 0; i < procedure.parameters.size(); ++i) {
      const Expression& argument = *call.arguments[i];
      const DeclaredType& type = procedure.variables[i].type;
      if (type.array || procedure.parameters[i].byRef) {
        passed.push_back({type.array ? Passed::Array : Passed::ByRef, std::get<VariableRef>(argument.node).slot, {}, &argument, type});
      } else {
        passed.push_back({Passed::Value, -1, compile(argument), &argument, type});
      }
    }
    return [this, procedure = &procedure, code = &procedureCode(procedure), passed = std::move(passed), nesting = call.nesting,
            at = &at] {
      spend(1);
      if (!callLevels_.fits(nesting + 1)) {
        raise(*at, "RuntimeException", "calls nested deeper than " + std::to_string(callLevels_.limit()) + " levels");
      }
      Frame callee{procedure, std::vector<Slot>(procedure->variables.size()),
                   procedure->result ? defaultValue(*procedure->result) : Value()};
      for (size_t i = 0; i < passed.size(); ++i) {
        const Passed& argument = passed[i];
        Slot& parameter = callee.slots[i];
        if (argument.how == Passed::Array) {
          parameter.array = arrayOf(argument.variable);
        } else if (argument.how == Passed::ByRef) {
          parameter.target = &slot(argument.variable);
        } else {
          parameter.value = convert(argument.value(), argument.type, *argument.at);
        }
      }
      if (!code->body) {
        compileBody(*procedure, *code);
      }
      try {
        const Depth::Deeper deeper(callLevels_, nesting);
        struct Enter {
          Interpreter& interpreter;
          Frame* caller;
          ~Enter() { interpreter.frame_ = caller; }
        } enter{*this, std::exchange(frame_, &callee)};
        code->body();
      } catch (RaisedException& raised) {
        // Back in the caller: the exception has left the procedure by the call at `at`.
        if (raised.stack.empty()) {
          raised.stack.push_back({raised.position, procedure->name});
        }
        raised.stack.push_back({at->position, frame_->procedure != nullptr ? frame_->procedure->name : std::string()});
        throw;
      }
      return counted(std::move(callee.result));
    };
  }

  // --- Compiling: typed code ---

  // The typed code of an expression that always gives a `T`, an Integer (RBInteger) or a Boolean
  // (bool), or nothing.
  template <class T>
  std::optional<Typed<T>> compileTyped(const Expression& expression, int depth = 0) {
    constexpr bool kBoolean = std::is_same_v<T, bool>;
    if (depth > kTypedDepth) {
      return std::nullopt;
    }
    if (const auto* literal = std::get_if<Literal>(&expression.node)) {
      const auto* value = std::get_if<T>(&literal->value);
      return value == nullptr ? std::nullopt : std::optional(Typed<T>{[value = *value] { return value; }, 1});
    }
    if (const auto* reference = std::get_if<VariableRef>(&expression.node)) {
      if (!isOfKind(reference->slot, kBoolean ? DeclaredType::Boolean : DeclaredType::Integer)) {
        return std::nullopt;
      }
      return Typed<T>{[this, index = reference->slot] { return heldAs<T>(slot(index).value); }, 1};
    }
    if (const auto* unary = std::get_if<Unary>(&expression.node)) {
      std::optional<Typed<T>> operand =
          unary->op == (kBoolean ? Unary::Not : Unary::Negate) ? compileTyped<T>(*unary->operand, depth + 1) : std::nullopt;
      if (!operand) {
        return std::nullopt;
      }
      return Typed<T>{[code = std::move(operand->code)] { return negated(code()); }, operand->steps + 1};
    }
    if constexpr (kBoolean) {
      return compileBooleanOperation(expression, depth);
    } else {
      return compileIntegerOperation(expression, depth);
    }
  }

  template <class T>
  static T heldAs(const Value& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return value.asBoolean();
    } else {
      return value.asInteger();
    }
  }

  // Not, and unary minus, which wraps around.
  static bool negated(bool value) { return !value; }
  static RBInteger negated(RBInteger value) { return static_cast<RBInteger>(0 - static_cast<uint64_t>(value)); }

  std::optional<Typed<RBInteger>> compileIntegerOperation(const Expression& expression, int depth) {
    if (const auto* bound = std::get_if<UpperBound>(&expression.node)) {
      return Typed<RBInteger>{[this, array = bound->slot] { return static_cast<RBInteger>(arrayOf(array)->size()) - 1; }, 1};
    }
    if (const auto* binary = std::get_if<Binary>(&expression.node)) {
      return compileIntegerOperator<RBInteger>(*binary, depth);
    }
    if (const auto* member = std::get_if<MemberCall>(&expression.node)) {
      return compileByteRead(*member, expression, depth);
    }
    return std::nullopt;
  }

  bool isOfKind(int index, DeclaredType::Kind kind) const {
    const DeclaredType& type = variable(index).type;
    return !type.array && type.kind == kind;
  }

  // `block.Byte(index)` on a variable declared a MemoryBlock, with an Integer index: the byte
  // itself. A Nil block is called as any other receiver is, which raises.
  std::optional<Typed<RBInteger>> compileByteRead(const MemberCall& member, const Expression& at, int depth) {
    const auto* receiver = std::get_if<VariableRef>(&member.receiver->node);
    if (receiver == nullptr || member.arguments.size() != 1 || !host::SameName(member.member, "Byte")) {
      return std::nullopt;
    }
    const DeclaredType& type = variable(receiver->slot).type;
    if (type.array || type.kind != DeclaredType::Object || !type.objectClass->isKindOf(memoryBlock_)) {
      return std::nullopt;
    }
    std::optional<Typed<RBInteger>> index = compileTyped<RBInteger>(*member.arguments.front(), depth + 1);
    if (!index) {
      return std::nullopt;
    }
    return Typed<RBInteger>{[this, block = receiver->slot, index = std::move(index->code), name = &member.member, at = &at] {
                              const Value& receiver = slot(block).value;
                              spendOn(receiver);
                              const RBInteger position = index();
                              return hostCall(*at, [&] {
                                if (receiver.kind() != Kind::Object) [[unlikely]] {
                                  return host::CallMethod(receiver, *name, {Value::Integer(position)}).asInteger();
                                }
                                return static_cast<RBInteger>(memoryBlockByte(receiver, position));
                              });
                            },
                            index->steps + 2};
  }

  std::optional<Typed<bool>> compileBooleanOperation(const Expression& expression, int depth) {
    const auto* binary = std::get_if<Binary>(&expression.node);
    if (binary == nullptr) {
      return std::nullopt;
    }
    if (binary->op == Binary::And || binary->op == Binary::Or) {
      std::optional<Typed<bool>> left = compileTyped<bool>(*binary->left, depth + 1);
      std::optional<Typed<bool>> right = left ? compileTyped<bool>(*binary->right, depth + 1) : std::nullopt;
      if (!right) {
        return std::nullopt;
      }
      // Short-circuit: the right operand runs, and spends, only when it decides the result.
      return Typed<bool>{[this, l = std::move(left->code), r = std::move(right->code), steps = right->steps, decides = binary->op == Binary::And] {
                           if (l() != decides) {
                             return !decides;
                           }
                           spend(steps);
                           return r();
                         },
                         left->steps + 1};
    }
    return compileIntegerOperator<bool>(*binary, depth);
  }

  // An operator of Integer operands: arithmetic, which wraps around, gives an Integer and a
  // comparison a Boolean; nothing for other operators, or for operands that are not both of
  // Integer code.
  template <class Result>
  std::optional<Typed<Result>> compileIntegerOperator(const Binary& binary, int depth) {
    const auto typed = [&](auto operation) -> std::optional<Typed<Result>> {
      std::optional<Typed<RBInteger>> left = compileTyped<RBInteger>(*binary.left, depth + 1);
      std::optional<Typed<RBInteger>> right = left ? compileTyped<RBInteger>(*binary.right, depth + 1) : std::nullopt;
      if (!right) {
        return std::nullopt;
      }
      using Operand = std::conditional_t<std::is_same_v<Result, bool>, RBInteger, uint64_t>;
      return Typed<Result>{[l = std::move(left->code), r = std::move(right->code), operation] {
                             const auto a = static_cast<Operand>(l());
                             return static_cast<Result>(operation(a, static_cast<Operand>(r())));
                           },
                           left->steps + right->steps + 1};
    };
    // Each operator gives code of its own type, which `given` stands for: an arithmetic one
    // Integer code, a comparison Boolean code.
    const auto of = [&](auto given, auto operation) -> std::optional<Typed<Result>> {
      if constexpr (std::is_same_v<decltype(given), Result>) {
        return typed(operation);
      } else {
        return std::nullopt;
      }
    };
    switch (binary.op) {
      case Binary::Add:
        return of(RBInteger{}, std::plus<>());
      case Binary::Subtract:
        return of(RBInteger{}, std::minus<>());
      case Binary::Multiply:
        return of(RBInteger{}, std::multiplies<>());
      case Binary::Equal:
        return of(bool{}, std::equal_to<>());
      case Binary::NotEqual:
        return of(bool{}, std::not_equal_to<>());
      case Binary::Less:
        return of(bool{}, std::less<>());
      case Binary::Greater:
        return of(bool{}, std::greater<>());
      case Binary::LessEqual:
        return of(bool{}, std::less_equal<>());
      case Binary::GreaterEqual:
        return of(bool{}, std::greater_equal<>());
      default:
        return std::nullopt;
    }
  }

  // A condition: typed code when the expression always gives a Boolean, else its value tested.
  Typed<bool> compileCondition(const Expression& expression) {
    if (std::optional<Typed<bool>> typed = compileTyped<bool>(expression)) {
      return std::move(*typed);
    }
    return Typed<bool>{[this, value = compile(expression), at = &expression] { return truth(value(), *at); }, 0};
  }

  // --- Operators ---

  // The operator applied to the value of its left operand and, unless it short-circuits, its
  // right one.
  Link compileBinary(const Binary& binary, const Expression& at) {
    if (binary.op == Binary::And || binary.op == Binary::Or) {
      // Short-circuit: the right operand runs only when it decides the result.
      return [this, decides = binary.op == Binary::Or, leftAt = binary.left.get(), right = compileCondition(*binary.right)](Value left) {
        spend(1);
        const bool leftTruth = truth(left, *leftAt);
        if (leftTruth == decides) {
          return Value::Boolean(leftTruth);
        }
        spend(right.steps);
        return Value::Boolean(right.code());
      };
    }
    return [this, op = binary.op, right = compile(*binary.right), at = &at](Value left) {
      spend(1);
      return counted(combine(op, left, right(), *at));
    };
  }

  Value combine(Binary::Operator op, const Value& left, const Value& right, const Expression& at) {
    switch (op) {
      case Binary::Equal:
      case Binary::NotEqual:
      case Binary::Less:
      case Binary::Greater:
      case Binary::LessEqual:
      case Binary::GreaterEqual:
      case Binary::Is:
        return Value::Boolean(compare(op, left, right, at));
      case Binary::Add:
        if (left.kind() == Kind::String || right.kind() == Kind::String) {
          if (!isText(left) || !isText(right)) {
            operatorMismatch(op, left, right, at);
          }
          std::string joined(textOf(left));
          joined += textOf(right);
          return Value::Text(joined);
        }
        return arithmetic(op, left, right, at);
      default:
        return arithmetic(op, left, right, at);
    }
  }

  static bool isText(const Value& value) { return value.kind() == Kind::String || value.isNil(); }
  static bool isObject(const Value& value) { return value.kind() == Kind::Object || value.isNil(); }

  [[noreturn]] void operatorMismatch(Binary::Operator op, const Value& left, const Value& right, const Expression& at) {
    raise(at, "RuntimeException",
          "type mismatch: " + host::DescribeValue(left) + " " + operatorText(op) + " " + host::DescribeValue(right));
  }

  Value arithmetic(Binary::Operator op, const Value& left, const Value& right, const Expression& at) {
    if (!isNumber(left) || !isNumber(right)) {
      operatorMismatch(op, left, right, at);
    }
    if (op == Binary::Divide) {
      return Value::Double(toDouble(left) / toDouble(right));
    }
    const bool real = left.kind() == Kind::Double || right.kind() == Kind::Double;
    if (real && op != Binary::IntegerDivide && op != Binary::Modulo) {
      const double a = toDouble(left);
      const double b = toDouble(right);
      return Value::Double(op == Binary::Add ? a + b : op == Binary::Subtract ? a - b : a * b);
    }
    // Integer arithmetic wraps around; \ and Mod take Doubles toward zero first.
    const bool unsignedResult = left.kind() == Kind::UInt64 || right.kind() == Kind::UInt64;
    const auto bitsOf = [&](const Value& value) {
      return value.kind() == Kind::Double ? toBits(integerFromDouble(value.asDouble(), unsignedResult, at)) : toBits(value);
    };
    const uint64_t a = bitsOf(left);
    const uint64_t b = bitsOf(right);
    uint64_t result = 0;
    switch (op) {
      case Binary::Add:
        result = a + b;
        break;
      case Binary::Subtract:
        result = a - b;
        break;
      case Binary::Multiply:
        result = a * b;
        break;
      default: {
        if (b == 0) {
          raise(at, "RuntimeException", "division by zero");
        }
        const bool quotient = op == Binary::IntegerDivide;
        if (unsignedResult) {
          result = quotient ? a / b : a % b;
        } else {
          const auto x = static_cast<RBInteger>(a);
          const auto y = static_cast<RBInteger>(b);
          if (y == -1) {
            result = quotient ? 0 - a : 0;  // the lowest Integer divided by -1 wraps to itself
          } else {
            result = static_cast<uint64_t>(quotient ? x / y : x % y);
          }
        }
      }
    }
    return unsignedResult ? Value::UInt64(result) : Value::Integer(static_cast<RBInteger>(result));
  }

  // -1, 0 or 1; a negative Integer is below every UInt64.
  static int compareNumbers(const Value& left, const Value& right) {
    const auto order = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
    if (left.kind() == Kind::Double || right.kind() == Kind::Double) {
      return order(toDouble(left), toDouble(right));
    }
    if (left.kind() == right.kind()) {
      return left.kind() == Kind::Integer ? order(left.asInteger(), right.asInteger()) : order(left.asUInt64(), right.asUInt64());
    }
    if (left.kind() == Kind::Integer) {
      return std::cmp_less(left.asInteger(), right.asUInt64()) ? -1 : (std::cmp_equal(left.asInteger(), right.asUInt64()) ? 0 : 1);
    }
    return -compareNumbers(right, left);
  }

  bool compare(Binary::Operator op, const Value& left, const Value& right, const Expression& at) {
    int order = 0;
    const bool equality = op == Binary::Equal || op == Binary::NotEqual;
    if (op == Binary::Is || (equality && isObject(left) && isObject(right) && !(left.isNil() && right.isNil()))) {
      if (!isObject(left) || !isObject(right)) {
        operatorMismatch(op, left, right, at);
      }
      order = (left.isNil() ? nullptr : left.asObject()) == (right.isNil() ? nullptr : right.asObject()) ? 0 : 1;
      return op == Binary::NotEqual ? order != 0 : order == 0;
    }
    if (isNumber(left) && isNumber(right)) {
      const auto isNaN = [](const Value& v) { return v.kind() == Kind::Double && std::isnan(v.asDouble()); };
      if (isNaN(left) || isNaN(right)) {
        return op == Binary::NotEqual;  // NaN is unordered: only <> holds
      }
      order = compareNumbers(left, right);
    } else if (isText(left) && isText(right)) {
      order = textOf(left).compare(textOf(right));
    } else if (equality && left.kind() == Kind::Boolean && right.kind() == Kind::Boolean) {
      order = left.asBoolean() == right.asBoolean() ? 0 : 1;
    } else {
      operatorMismatch(op, left, right, at);
    }
    switch (op) {
      case Binary::Equal:
        return order == 0;
      case Binary::NotEqual:
        return order != 0;
      case Binary::Less:
        return order < 0;
      case Binary::Greater:
        return order > 0;
      case Binary::LessEqual:
        return order <= 0;
      default:
        return order >= 0;
    }
  }

  // --- Arrays and built-ins ---

  // An array variable, or a call of a built-in that gives an array, as the parser lets through
  // where an array is taken.
  bool givesArray(const Expression& expression) const {
    if (const auto* reference = std::get_if<VariableRef>(&expression.node)) {
      return variable(reference->slot).type.array;
    }
    const auto* call = std::get_if<BuiltInCall>(&expression.node);
    return call != nullptr && call->builtIn->result == BuiltInType::StringArray;
  }

  ArrayOperation compileArray(const Expression& expression) {
    if (const auto* reference = std::get_if<VariableRef>(&expression.node)) {
      return [this, index = reference->slot] { return arrayOf(index); };
    }
    return [this, call = compileBuiltInCall(std::get<BuiltInCall>(expression.node), expression)] {
      spend(1);
      std::shared_ptr<Elements> elements = std::get<std::shared_ptr<Elements>>(call());
      spend(elements->size() / 4);  // 64 bytes of elements a step
      return elements;
    };
  }

  // The call's value or, for a built-in that gives an array, its array.
  std::function<BuiltInValue()> compileBuiltInCall(const BuiltInCall& call, const Expression& at) {
    std::vector<BuiltInArgument> arguments;
    for (const ExpressionPtr& argument : call.arguments) {
      arguments.push_back(givesArray(*argument) ? BuiltInArgument{{}, compileArray(*argument)}
                                                : BuiltInArgument{compile(*argument), {}});
    }
    return [this, builtIn = call.builtIn, arguments = std::move(arguments), at = &at] {
      std::vector<BuiltInValue> values;
      values.reserve(arguments.size());
      for (const BuiltInArgument& argument : arguments) {
        values.push_back(argument.array ? BuiltInValue(argument.array()) : BuiltInValue(argument.value()));
      }
      return hostCall(*at, [&] { return script::callBuiltIn(*builtIn, values, environment_); });
    };
  }

  // --- Members ---

  std::shared_ptr<MemberCode> compileMember(const MemberCall& call, const Expression& at) {
    return std::make_shared<MemberCode>(MemberCode{call, at, compileArguments(call.arguments), {}});
  }

  // The site's record, kept for a receiver of `receiverClass`; what it kept for another class,
  // or for another use, is found again.
  static CallSite& siteFor(CallSite& site, const host::Class* receiverClass, CallSite::Use use) {
    if (site.receiverClass != receiverClass || site.use != use) {
      site = CallSite{receiverClass, use, std::nullopt, std::nullopt, {}};
    }
    return site;
  }

  // The built-in member that the call names on this receiver, found once for its class.
  static std::optional<BuiltInMember> builtInMemberOf(MemberCode& code, const Value& receiver) {
    const host::Class* receiverClass = methodsOf(receiver);
    if (receiverClass == nullptr) {
      return std::nullopt;
    }
    if (code.site.receiverClass != receiverClass) {
      code.site = CallSite{receiverClass, code.site.use, findBuiltInMember(receiver, code.call.member), std::nullopt, {}};
    }
    return code.site.builtIn;
  }

  // The arguments that a call of `method` (a shared one, or one of `owner`'s instances) takes
  // byref in some declaration, found when the site runs for the class first.
  static std::vector<bool> byRefArguments(const host::Class* owner, std::string_view method, size_t count, bool shared) {
    std::vector<bool> byRef(count);
    for (size_t i = 0; i < count; ++i) {
      byRef[i] = takesByRef(owner, method, i, shared);
    }
    return byRef;
  }

  // The site of a call on a class rather than on a receiver, with its byref arguments found.
  static void sharedSite(CallSite& site, const host::Class* owner, std::string_view method, size_t count, bool shared) {
    siteFor(site, owner, CallSite::Use::Call);
    if (site.byRef.size() != count) {
      site.byRef = byRefArguments(owner, method, count, shared);
    }
  }

  // `receiver.member` in an expression: a property, or a method's result. The site's resolved
  // read, when it has one for the receiver's class (the record that the object's header points
  // at, which ClassOf answers), is called at once.
  Value readMember(MemberCode& code, const Value& receiver) {
    const CallSite& site = code.site;
    if (site.use == CallSite::Use::Read && site.resolved && receiver.kind() == Kind::Object &&
        receiver.asObject()->hostClass == site.receiverClass) [[likely]] {
      return hostCall(code.at, [&] { return site.resolved->read(receiver); });
    }
    return readMemberAnew(code, receiver);
  }

  [[gnu::noinline]] Value readMemberAnew(MemberCode& code, const Value& receiver) {
    if (!code.call.arguments.empty() || builtInMemberOf(code, receiver)) {
      return callMember(code, receiver);
    }
    const host::Class* receiverClass = methodsOf(receiver);
    if (receiverClass == nullptr) {
      return hostCall(code.at, [&] { return host::GetProperty(receiver, code.call.member); });
    }
    CallSite& site = siteFor(code.site, receiverClass, CallSite::Use::Read);
    return hostCall(code.at, [&] {
      if (!site.resolved) {
        site.resolved = host::ResolvedCall::ResolveProperty(receiver, code.call.member);
      }
      return site.resolved->read(receiver);
    });
  }

  // `receiver.member(arguments)`: a built-in member or a method, whatever its result. A site
  // that resolved the method for the receiver's class goes straight to its arguments.
  Value callMember(MemberCode& code, const Value& receiver) {
    CallSite& site = code.site;
    if (site.use != CallSite::Use::Call || !site.resolved || receiver.kind() != Kind::Object ||
        receiver.asObject()->hostClass != site.receiverClass) [[unlikely]] {
      if (const std::optional<BuiltInMember> builtIn = builtInMemberOf(code, receiver)) {
        CallArguments arguments(code.arguments.size());
        evaluateArguments(code.arguments, arguments);
        return hostCall(code.at, [&] { return callBuiltInMember(*builtIn, receiver, arguments.values()); });
      }
      const host::Class* receiverClass = methodsOf(receiver);
      if (receiverClass == nullptr) {
        CallArguments arguments(code.arguments.size());
        evaluateArguments(code.arguments, arguments);
        return callWith(code.at, arguments, [&] { return host::CallMethod(receiver, code.call.member, arguments.vector()); });
      }
      siteFor(site, receiverClass, CallSite::Use::Call);
      if (site.byRef.size() != code.arguments.size()) {
        site.byRef = byRefArguments(receiverClass, code.call.member, code.arguments.size(), false);
      }
    }
    const host::Class* receiverClass = site.receiverClass;
    CallArguments arguments(code.arguments.size());
    evaluateArguments(code.arguments, arguments, site.byRef);
    siteFor(site, receiverClass, CallSite::Use::Call);  // the arguments may have run this very site again
    return callWith(code.at, arguments, [&] {
      if (!site.resolved) {
        site.resolved = host::ResolvedCall::ResolveMethod(receiver, code.call.member, arguments.values());
      }
      return site.resolved->callOn(receiver, arguments.values());
    });
  }


  // --- Arguments ---

  static const host::Class* methodsOf(const Value& receiver) {
    return receiver.kind() == Kind::Object ? &host::ClassOf(receiver.asObject()) : nullptr;
  }

  // True when some declaration of `method` in `owner` or a class above it takes its parameter
  // `index` byref.
  static bool takesByRef(const host::Class* owner, std::string_view method, size_t index, bool shared) {
    for (const host::Class* c = owner; c != nullptr; c = c->superclass) {
      for (const host::Method& candidate : shared ? c->sharedMethods : c->methods) {
        const auto& parameters = candidate.declaration.parameters;
        if (host::SameName(candidate.declaration.name, method) && index < parameters.size() && parameters[index].byRef) {
          return true;
        }
      }
    }
    return false;
  }

  CompiledArguments compileArguments(const Arguments& arguments) {
    CompiledArguments compiled;
    for (const ExpressionPtr& argument : arguments) {
      const auto* reference = std::get_if<VariableRef>(&argument->node);
      const bool assignable = reference != nullptr && !variable(reference->slot).constant;
      compiled.push_back({compile(*argument), assignable ? std::optional(reference->slot) : std::nullopt,
                          assignable ? variable(reference->slot).type : DeclaredType{}});
    }
    return compiled;
  }

  // The values of a call's arguments, in place for the few that most calls have; a variable
  // given where a declaration of the method takes a byref parameter is passed as a reference to
  // it.
  class CallArguments : NonCopyable {
   public:
    explicit CallArguments(size_t count) : count_(count) {
      if (count > kInPlace) {
        spilled_.resize(count);
      }
    }
    Value& operator[](size_t index) { return count_ > kInPlace ? spilled_[index] : inPlace_[index]; }
    std::span<const Value> values() const {
      return count_ > kInPlace ? std::span<const Value>(spilled_) : std::span<const Value>(inPlace_.data(), count_);
    }
    // For the host's calls by name.
    std::vector<Value> vector() const { return {values().begin(), values().end()}; }

    std::vector<const CompiledArgument*> byRef;

   private:
    static constexpr size_t kInPlace = 4;
    size_t count_;
    std::array<Value, kInPlace> inPlace_;
    std::vector<Value> spilled_;
  };

  // Fills `evaluated`, which has room for every argument.
  void evaluateArguments(const CompiledArguments& arguments, CallArguments& evaluated, const std::vector<bool>& byRef = {}) {
    for (size_t i = 0; i < arguments.size(); ++i) {
      const CompiledArgument& argument = arguments[i];
      if (argument.variable && i < byRef.size() && byRef[i]) {
        evaluated[i] = Value::ByRef(slot(*argument.variable).value);
        evaluated.byRef.push_back(&argument);
      } else {
        evaluated[i] = argument.value();
      }
    }
  }

  // Runs a host call with the arguments' values; then each variable passed byref holds what the
  // routine left in it as the variable's declared type.
  template <class Call>
  Value callWith(const Expression& at, const CallArguments& arguments, Call&& call) {
    Value result = hostCall(at, call);
    for (const CompiledArgument* argument : arguments.byRef) {
      Value& value = slot(*argument->variable).value;
      value = convert(std::move(value), argument->type, at);
    }
    return result;
  }

  const Program& program_;
  const Environment& environment_;
  const host::Class& memoryBlock_;
  Frame main_;             // its slots grow only between statements, so references to them stay valid
  Frame* frame_ = &main_;  // of the running call
  Depth callLevels_{kMaxCallLevels};  // where the running call's frame begins
  std::unordered_map<const Procedure*, std::unique_ptr<CompiledProcedure>> procedures_;
  const std::vector<Variable>* variables_ = nullptr;  // of the code being compiled
  const DeclaredType* result_ = nullptr;              // of the Function being compiled
  const bool limited_;
  uint64_t stepsLeft_;
};

void run(const Program& program, const Environment& environment, uint64_t stepLimit) {
  // Notifications that the script did not take give their parts back when it ends.
  struct DiscardOnExit {
    ~DiscardOnExit() { discardNotifications(); }
  } discard;
  Interpreter(program, environment, stepLimit).run();
}

Session::Session(Environment environment, uint64_t stepLimit)
    : environment_(std::move(environment)), interpreter_(std::make_unique<Interpreter>(program_, environment_, stepLimit)) {}

Session::~Session() {
  interpreter_.reset();
  discardNotifications();
}

std::vector<Replacement> Session::run(std::string_view source, int firstLine) {
  // A piece that does not parse, or fails as it runs, leaves nothing declared or defined, and
  // what it would have replaced stays.
  const size_t variableCount = program_.variables.size();
  const size_t declaredCount = program_.main.declaredSlots.size();
  const size_t procedureCount = program_.procedures.size();
  std::vector<Replacement> replacements;
  try {
    interpreter_->runMore(parseMore(source, firstLine, program_, replacements));
  } catch (...) {
    interpreter_->forgetProcedures(procedureCount);
    program_.variables.resize(variableCount);
    program_.main.declaredSlots.resize(declaredCount);
    program_.procedures.resize(procedureCount);
    throw;
  }
  for (const Replacement& replacement : replacements) {
    if (replacement.hiddenSlot) {
      interpreter_->forget(*replacement.hiddenSlot);
    }
  }
  return replacements;
}

}  // namespace dare::script
