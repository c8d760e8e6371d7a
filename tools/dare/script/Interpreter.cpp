#include "script/Interpreter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "script/BuiltIns.h"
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
  const std::vector<Variable>& variables;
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

// Whether a loop goes on after a pass whose body ended with `flow`. When it does not, `flow` is
// what leaves the loop: nothing more after an Exit of this loop.
bool repeats(Flow& flow, LoopKind loop) {
  if ((flow.kind == Flow::Exit || flow.kind == Flow::Continue) && flow.loop == loop) {
    const bool continues = flow.kind == Flow::Continue;
    flow = Flow{};
    return continues;
  }
  return flow.kind == Flow::Next;
}

// A call is at the levels of its caller plus those it is nested at there, and the callee's body
// runs one level in, as if it were written out in place of the call; the interpreter recurses
// once per level, so a body deeper than this raises a RuntimeException before it could exhaust
// the stack.
constexpr int kMaxCallLevels = 2000;

}  // namespace

class Interpreter {
 public:
  Interpreter(const Program& program, const Environment& environment, uint64_t stepLimit)
      : program_(program),
        environment_(environment),
        memoryBlock_(*host::FindClass("MemoryBlock")),
        main_{program.variables, nullptr, {}, Value()},
        limited_(stepLimit != 0),
        stepsLeft_(stepLimit) {}

  void run() {
    main_.slots.resize(program_.variables.size());
    sites_.resize(static_cast<size_t>(program_.callSites));
    executeBlock(program_.main);
  }

  // Gives back what a variable of the main script holds, once a later one of its name hides it.
  void forget(int slot) { main_.slots[slot] = Slot(); }

  // Runs statements of the main block that the program has grown by; the variables they declare
  // at the top level stay, unless a statement fails: then the variables that the program grew
  // by hold nothing.
  void runMore(const Block& statements) {
    const size_t earlierVariables = main_.slots.size();
    const size_t earlierSites = sites_.size();
    main_.slots.resize(program_.variables.size());
    sites_.resize(static_cast<size_t>(program_.callSites));
    try {
      for (const StatementPtr& statement : statements.statements) {
        execute(*statement);
      }
    } catch (...) {
      main_.slots.resize(earlierVariables);
      sites_.resize(earlierSites);  // the numbers of the piece's sites go to the next piece's
      throw;
    }
  }

 private:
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

  void spend(uint64_t steps) {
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
    if (limited_) {
      const size_t bytes = value.kind() == Kind::String   ? value.text().size()
                           : value.kind() == Kind::Object ? host::MemoryBlockBytes(value).size()
                                                          : 0;
      spend(bytes / 64);
    }
  }

  // --- Variables ---

  // The variable in the running frame; a ByRef parameter's is the caller's.
  Slot& slot(int index) {
    Slot& own = frame_->slots[index];
    return own.target != nullptr ? *own.target : own;
  }

  const Variable& variable(int index) const { return frame_->variables[index]; }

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
  void resize(Elements& elements, const DeclaredType& type, const Expression& lastIndex) {
    const RBInteger last = convert(evaluate(lastIndex), DeclaredType{DeclaredType::Integer}, lastIndex).asInteger();
    if (last < -1) {
      raise(lastIndex, "RuntimeException", "an array's last index is -1 or more, not " + std::to_string(last));
    }
    const size_t count = static_cast<size_t>(last) + 1;
    if (count > elements.size()) {
      spend((count - elements.size()) / 4);  // 64 bytes of elements a step
    }
    grow(count, lastIndex, [&] { elements.resize(count, defaultValue(type)); });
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

  // --- Statements ---

  Flow execute(const Statement& statement) {
    spend(1);
    return std::visit([this](const auto& node) { return execute(node); }, statement.node);
  }

  Flow executeBlock(const Block& block) {
    // The block's variables give back their locks however the block is left; a ByRef
    // parameter lets go of its caller's variable.
    struct ClearOnExit {
      Frame& frame;
      const Block& block;
      ~ClearOnExit() {
        for (int slot : block.declaredSlots) {
          frame.slots[slot] = Slot();
        }
      }
    } clear{*frame_, block};
    spend(1);
    for (const StatementPtr& statement : block.statements) {
      const Flow flow = execute(*statement);
      if (flow.kind != Flow::Next) {
        return flow;
      }
    }
    return {};
  }

  Flow execute(const Dim& dim) {
    for (const Dim::Declaration& declaration : dim.declarations) {
      const Variable& declared = variable(declaration.slot);
      if (!declared.type.array) {
        slot(declaration.slot).value = declaration.initialValue
                                           ? convert(evaluate(*declaration.initialValue), declared.type, *declaration.initialValue)
                                           : defaultValue(declared.type);
        continue;
      }
      if (declaration.initialValue) {
        slot(declaration.slot).array = evaluateArray(*declaration.initialValue);
        continue;
      }
      auto elements = std::make_shared<Elements>();
      if (declaration.lastIndex) {
        resize(*elements, elementType(declared), *declaration.lastIndex);
      }
      slot(declaration.slot).array = std::move(elements);
    }
    return {};
  }

  Flow execute(const Redim& redim) {
    const std::shared_ptr<Elements> elements = arrayOf(redim.slot);
    resize(*elements, elementType(variable(redim.slot)), *redim.lastIndex);
    return {};
  }

  Flow execute(const ArrayChange& change) {
    const Value argument = evaluate(*change.argument);
    const std::shared_ptr<Elements> elements = arrayOf(change.slot);
    if (change.operation == ArrayChange::Append) {
      Value element = convert(argument, elementType(variable(change.slot)), *change.argument);
      grow(elements->size() + 1, *change.argument, [&] { elements->push_back(std::move(element)); });
    } else {
      const size_t index = elementIndex(*elements, argument, "Remove", *change.argument);
      elements->erase(elements->begin() + static_cast<std::ptrdiff_t>(index));
    }
    return {};
  }

  Flow execute(const Assignment& assignment) {
    const Expression& target = *assignment.target;
    if (const auto* assigned = std::get_if<VariableRef>(&target.node)) {
      // An array variable takes the array itself, shared as an argument shares it.
      if (variable(assigned->slot).type.array) {
        slot(assigned->slot).array = evaluateArray(*assignment.value);
        return {};
      }
      slot(assigned->slot).value = convert(evaluate(*assignment.value), variable(assigned->slot).type, *assignment.value);
      return {};
    }
    if (const auto* element = std::get_if<ElementRef>(&target.node)) {
      // The index and the value first: either may change the array.
      const Value index = evaluate(*element->index);
      Value value = convert(evaluate(*assignment.value), elementType(variable(element->slot)), *assignment.value);
      const std::shared_ptr<Elements> elements = arrayOf(element->slot);
      (*elements)[elementIndex(*elements, index, variable(element->slot).name, *element->index)] = std::move(value);
      return {};
    }
    const auto& member = std::get<MemberCall>(target.node);
    const Value receiver = evaluate(*member.receiver);
    const CallArguments arguments = evaluateArguments(member.arguments);
    const Value value = evaluate(*assignment.value);
    if (builtInMemberOf(member, receiver) == BuiltInMember::Byte) {
      hostCall(target, [&] { assignByte(receiver, arguments.values, value); });
      return {};
    }
    hostCall(target, [&] { host::SetProperty(receiver, member.member, value, arguments.values); });
    return {};
  }

  Flow execute(const CallStatement& statement) {
    const Expression& call = *statement.call;
    if (const auto* member = std::get_if<MemberCall>(&call.node)) {
      callMember(*member, evaluate(*member->receiver), call);
      return {};
    }
    evaluate(call);
    return {};
  }

  // The value of the expression, or nothing shown for a call of a member that gives none.
  Flow execute(const Show& show) {
    const Expression& expression = *show.value;
    if (givesArray(expression)) {
      writeLine(printedArray(expression));
      return {};
    }
    Value value;
    if (const auto* member = std::get_if<MemberCall>(&expression.node)) {
      const Value receiver = evaluate(*member->receiver);
      const std::optional<BuiltInMember> builtIn = builtInMemberOf(*member, receiver);
      if (builtIn ? !givesValue(*builtIn) : !givesValue(methodsOf(receiver), member->member, false)) {
        callMember(*member, receiver, expression);
        return {};
      }
      value = readMember(*member, receiver, expression);
    } else {
      const auto* shared = std::get_if<SharedCall>(&expression.node);
      value = evaluate(expression);
      if (shared != nullptr && !givesValue(shared->owner, shared->member, true)) {
        return {};
      }
    }
    writeLine(value.isNil() ? std::string("Nil") : printed(value));
    return {};
  }

  Flow execute(const If& statement) {
    for (const If::Branch& branch : statement.branches) {
      if (condition(*branch.condition)) {
        return executeBlock(branch.body);
      }
    }
    return statement.otherwise ? executeBlock(*statement.otherwise) : Flow{};
  }

  Flow execute(const While& loop) {
    while (condition(*loop.condition)) {
      Flow flow = executeBlock(loop.body);
      if (!repeats(flow, LoopKind::While)) {
        return flow;
      }
    }
    return {};
  }

  // A condition tested first is tested before every pass; one tested last after every pass.
  Flow execute(const DoLoop& loop) {
    const auto goesOn = [&] { return !loop.condition || condition(*loop.condition) != loop.until; };
    if (loop.testedFirst && !goesOn()) {
      return {};
    }
    while (true) {
      Flow flow = executeBlock(loop.body);
      if (!repeats(flow, LoopKind::Do)) {
        return flow;
      }
      if (!goesOn()) {
        return {};
      }
    }
  }

  // The first case with a value equal to the subject runs, or else Case Else.
  Flow execute(const Select& statement) {
    const Value subject = evaluate(*statement.subject);
    for (const Select::Case& clause : statement.cases) {
      for (const ExpressionPtr& value : clause.values) {
        if (compare(Binary::Equal, subject, evaluate(*value), *value)) {
          return executeBlock(clause.body);
        }
      }
    }
    return statement.otherwise ? executeBlock(*statement.otherwise) : Flow{};
  }

  Flow execute(const ExitLoop& exit) const { return {Flow::Exit, exit.loop}; }
  Flow execute(const ContinueLoop& next) const { return {Flow::Continue, next.loop}; }

  Flow execute(const Return& statement) {
    if (statement.value) {
      frame_->result = convert(evaluate(*statement.value), *frame_->procedure->result, *statement.value);
    }
    return {Flow::Return};
  }

  // After each pass the counter moves on by the step; the loop ends when that passes the last
  // value, or when the counter cannot move on: its type cannot hold the sum, or a Double sum
  // rounds back to the counter itself. The counter then keeps its last value.
  Flow execute(const For& loop) {
    const DeclaredType& type = variable(loop.slot).type;
    Value& counter = slot(loop.slot).value;
    counter = convert(evaluate(*loop.first), type, *loop.first);
    const Value last = number(*loop.last);
    const Value step = loop.step ? forStep(*loop.step, type) : convert(Value::Integer(1), type, *loop.first);
    const bool descending = toDouble(step) < 0;
    while (notPast(counter, last, descending)) {
      Flow flow = executeBlock(loop.body);
      if (!repeats(flow, LoopKind::For)) {
        return flow;
      }
      std::optional<Value> next = nextCount(counter, step);
      if (!next) {
        break;
      }
      counter = std::move(*next);
    }
    return {};
  }

  // The body may change the array: each pass takes the element at the next index, while there is
  // one, as an assignment to the variable takes it.
  Flow execute(const ForEach& loop) {
    const std::shared_ptr<Elements> elements = evaluateArray(*loop.array);
    const DeclaredType& type = variable(loop.slot).type;
    for (size_t index = 0; index < elements->size(); ++index) {
      slot(loop.slot).value = convert((*elements)[index], type, *loop.array);
      Flow flow = executeBlock(loop.body);
      if (!repeats(flow, LoopKind::For)) {
        return flow;
      }
    }
    return {};
  }

  // The step as an assignment to the counter converts it (a negative step of a UInt64 counter as
  // an Integer); a step that converts to 0 would never end the loop, so it is refused.
  Value forStep(const Expression& expression, const DeclaredType& counterType) {
    const Value written = number(expression);
    DeclaredType type = counterType;
    if (type.kind == DeclaredType::UInt64 && toDouble(written) < 0) {
      type.kind = DeclaredType::Integer;
    }
    Value step = convert(written, type, expression);
    if (toDouble(step) == 0) {
      const char* article = counterType.kind == DeclaredType::Integer ? "an " : "a ";
      raise(expression, "RuntimeException",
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
  Flow execute(const Try& statement) {
    Flow flow;
    std::variant<std::monostate, RaisedException, QuitRequested> pending;
    const auto runPart = [&](const Block& block) {
      try {
        flow = executeBlock(block);
      } catch (RaisedException& raised) {
        pending = std::move(raised);
      } catch (const QuitRequested& quit) {
        pending = quit;
      }
    };
    runPart(statement.body);
    if (auto* raised = std::get_if<RaisedException>(&pending)) {
      for (const Try::Catch& clause : statement.catches) {
        if (clause.slot && !isKindOf(raised->object, *variable(*clause.slot).type.objectClass)) {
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
    if (statement.finally) {
      executeBlock(*statement.finally);
    }
    if (auto* raised = std::get_if<RaisedException>(&pending)) {
      throw std::move(*raised);
    }
    if (const auto* quit = std::get_if<QuitRequested>(&pending)) {
      throw *quit;
    }
    return flow;
  }

  Flow execute(const Raise& statement) {
    Value exception = evaluate(*statement.exception);
    if (exception.isNil()) {
      raise(*statement.exception, "NilObjectException", "Raise of Nil");
    }
    if (exception.kind() != Kind::Object) {
      typeMismatch(*statement.exception, "an exception object", exception);
    }
    throw RaisedException{std::move(exception), statement.exception->position, {}};
  }

  Flow execute(const Quit& statement) {
    RBInteger status = 0;
    if (statement.status) {
      status = convert(evaluate(*statement.status), DeclaredType{DeclaredType::Integer}, *statement.status).asInteger();
      if (status < 0 || status > 255) {
        raise(*statement.status, "RuntimeException", "Quit takes a status from 0 to 255, not " + std::to_string(status));
      }
    }
    throw QuitRequested{static_cast<int>(status)};
  }

  Flow execute(const Print& statement) {
    std::string line;
    for (size_t i = 0; i < statement.values.size(); ++i) {
      const Expression& expression = *statement.values[i];
      line += i == 0 ? "" : " ";
      line += givesArray(expression) ? printedArray(expression) : printed(evaluate(expression));
    }
    writeLine(line);
    return {};
  }

  // A value as Print shows it; an object as "[Class]", as the REPL shows it too.
  static std::string printed(const Value& value) {
    return value.kind() == Kind::Object ? "[" + host::ClassOf(value.asObject()).name + "]" : formatValue(value);
  }

  // An array as Print and the REPL show it: its elements in brackets, each as Print shows it,
  // except that an array of objects shows Nil as "Nil".
  std::string printedArray(const Expression& expression) {
    const auto* reference = std::get_if<VariableRef>(&expression.node);
    const bool objects = reference != nullptr && variable(reference->slot).type.kind == DeclaredType::Object;
    const std::shared_ptr<Elements> elements = evaluateArray(expression);
    spend(elements->size() / 4);  // 64 bytes of elements a step
    std::string text = "[";
    for (size_t i = 0; i < elements->size(); ++i) {
      const Value& element = (*elements)[i];
      text += i == 0 ? "" : ", ";
      text += objects && element.isNil() ? "Nil" : printed(element);
    }
    return text + "]";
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
  // a new MemoryBlock of its bytes.
  Value convert(Value value, const DeclaredType& type, const Expression& at) {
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

  // --- Expressions ---

  bool condition(const Expression& expression) { return truth(evaluate(expression), expression); }

  // The Boolean that `expression` gave.
  bool truth(const Value& value, const Expression& expression) {
    if (value.kind() != Kind::Boolean) {
      typeMismatch(expression, "Boolean", value);
    }
    return value.asBoolean();
  }

  Value number(const Expression& expression) {
    Value value = evaluate(expression);
    if (!isNumber(value)) {
      typeMismatch(expression, "a number", value);
    }
    return value;
  }

  // The operand that a Binary, a member or IsA evaluates first chains nodes into a spine, which
  // is as deep as a chain such as `a + b + c` is long: it is walked in a loop, on spine_, from
  // the bottom up, each node getting the value of the node below.
  Value evaluate(const Expression& expression) {
    const size_t base = spine_.size();
    struct Unwind {
      std::vector<const Expression*>& spine;
      size_t base;
      ~Unwind() { spine.resize(base); }
    } unwind{spine_, base};
    for (const Expression* node = &expression; node != nullptr; node = chainedOperand(*node)) {
      spine_.push_back(node);
    }
    Value value;
    while (spine_.size() > base) {
      const Expression& at = *spine_.back();
      spine_.pop_back();
      spend(1);
      value = std::visit(
          [&](const auto& node) -> Value {
            using Node = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<Node, Binary>) {
              return combine(node, value, at);
            } else if constexpr (std::is_same_v<Node, MemberCall>) {
              return readMember(node, value, at);
            } else if constexpr (std::is_same_v<Node, IsA>) {
              return testClass(node, value);
            } else {
              return evaluate(node, at);
            }
          },
          at.node);
      spendOn(value);
    }
    return value;
  }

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

  Value evaluate(const Literal& literal, const Expression&) {
    return std::visit(
        [](const auto& constant) -> Value {
          using Constant = std::decay_t<decltype(constant)>;
          if constexpr (std::is_same_v<Constant, std::nullptr_t>) {
            return Value();
          } else if constexpr (std::is_same_v<Constant, RBInteger>) {
            return Value::Integer(constant);
          } else if constexpr (std::is_same_v<Constant, uint64_t>) {
            return Value::UInt64(constant);
          } else if constexpr (std::is_same_v<Constant, double>) {
            return Value::Double(constant);
          } else if constexpr (std::is_same_v<Constant, bool>) {
            return Value::Boolean(constant);
          } else {
            return Value::Text(constant);
          }
        },
        literal.value);
  }

  Value evaluate(const VariableRef& variable, const Expression&) { return slot(variable.slot).value; }

  Value evaluate(const ElementRef& element, const Expression&) {
    const Value index = evaluate(*element.index);
    const std::shared_ptr<Elements> elements = arrayOf(element.slot);
    return (*elements)[elementIndex(*elements, index, variable(element.slot).name, *element.index)];
  }

  Value evaluate(const UpperBound& bound, const Expression&) {
    return Value::Integer(static_cast<RBInteger>(arrayOf(bound.slot)->size()) - 1);
  }

  // Runs the body in a frame of its own: array parameters share the caller's arrays, ByRef ones
  // stand for the caller's variables, the others hold the arguments' values.
  Value evaluate(const ProcedureCall& call, const Expression& at) {
    const Procedure& procedure = *call.procedure;
    const int level = callLevel_ + call.nesting;
    if (level + 1 > kMaxCallLevels) {
      raise(at, "RuntimeException", "calls nested deeper than " + std::to_string(kMaxCallLevels) + " levels");
    }
    Frame callee{procedure.variables, &procedure, std::vector<Slot>(procedure.variables.size()),
                 procedure.result ? defaultValue(*procedure.result) : Value()};
    for (size_t i = 0; i < procedure.parameters.size(); ++i) {
      const Expression& argument = *call.arguments[i];
      const DeclaredType& type = procedure.variables[i].type;
      Slot& parameter = callee.slots[i];
      if (type.array) {
        parameter.array = arrayOf(std::get<VariableRef>(argument.node).slot);
      } else if (procedure.parameters[i].byRef) {
        parameter.target = &slot(std::get<VariableRef>(argument.node).slot);
      } else {
        parameter.value = convert(evaluate(argument), type, argument);
      }
    }
    try {
      struct Enter {
        Interpreter& interpreter;
        Frame* caller;
        int callerLevel;
        ~Enter() {
          interpreter.frame_ = caller;
          interpreter.callLevel_ = callerLevel;
        }
      } enter{*this, std::exchange(frame_, &callee), std::exchange(callLevel_, level)};
      executeBlock(procedure.body);
    } catch (RaisedException& raised) {
      // Back in the caller: the exception has left the procedure by the call at `at`.
      if (raised.stack.empty()) {
        raised.stack.push_back({raised.position, procedure.name});
      }
      raised.stack.push_back({at.position, frame_->procedure != nullptr ? frame_->procedure->name : std::string()});
      throw;
    }
    return std::move(callee.result);
  }

  // --- Call sites ---

  // The site's record, kept for a receiver of `receiverClass`; what it kept for another class,
  // or for another use, is found again.
  CallSite& siteFor(int index, const host::Class* receiverClass, CallSite::Use use) {
    CallSite& site = sites_[static_cast<size_t>(index)];
    if (site.receiverClass != receiverClass || site.use != use) {
      site = CallSite{receiverClass, use, std::nullopt, std::nullopt, {}};
    }
    return site;
  }

  // The built-in member that the call names on this receiver, found once for its class.
  std::optional<BuiltInMember> builtInMemberOf(const MemberCall& call, const Value& receiver) {
    const host::Class* receiverClass = methodsOf(receiver);
    if (receiverClass == nullptr) {
      return std::nullopt;
    }
    CallSite& site = sites_[static_cast<size_t>(call.site)];
    if (site.receiverClass != receiverClass) {
      site = CallSite{receiverClass, site.use, findBuiltInMember(receiver, call.member), std::nullopt, {}};
    }
    return site.builtIn;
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

  // `receiver.member` in an expression: a property, or a method's result.
  Value readMember(const MemberCall& call, const Value& receiver, const Expression& at) {
    if (!call.arguments.empty() || builtInMemberOf(call, receiver)) {
      return callMember(call, receiver, at);
    }
    const host::Class* receiverClass = methodsOf(receiver);
    if (receiverClass == nullptr) {
      return hostCall(at, [&] { return host::GetProperty(receiver, call.member); });
    }
    CallSite& site = siteFor(call.site, receiverClass, CallSite::Use::Read);
    return hostCall(at, [&] {
      if (!site.resolved) {
        site.resolved = host::ResolvedCall::ResolveProperty(receiver, call.member);
      }
      return site.resolved->read(receiver);
    });
  }

  // `receiver.member(arguments)`: a built-in member or a method, whatever its result.
  Value callMember(const MemberCall& call, const Value& receiver, const Expression& at) {
    if (const std::optional<BuiltInMember> builtIn = builtInMemberOf(call, receiver)) {
      const CallArguments arguments = evaluateArguments(call.arguments);
      return hostCall(at, [&] { return callBuiltInMember(*builtIn, receiver, arguments.values); });
    }
    const host::Class* receiverClass = methodsOf(receiver);
    if (receiverClass == nullptr) {
      const CallArguments arguments = evaluateArguments(call.arguments);
      return callWith(at, arguments, [&](const auto& values) { return host::CallMethod(receiver, call.member, values); });
    }
    CallSite* site = &siteFor(call.site, receiverClass, CallSite::Use::Call);
    if (site->byRef.size() != call.arguments.size()) {
      site->byRef = byRefArguments(receiverClass, call.member, call.arguments.size(), false);
    }
    const CallArguments arguments = evaluateArguments(call.arguments, site->byRef);
    // The arguments may have run this very site again, for another class.
    site = &siteFor(call.site, receiverClass, CallSite::Use::Call);
    return callWith(at, arguments, [&](const auto& values) {
      if (!site->resolved) {
        site->resolved = host::ResolvedCall::ResolveMethod(receiver, call.member, values);
      }
      return site->resolved->callOn(receiver, values);
    });
  }

  Value evaluate(const BuiltInCall& call, const Expression& at) { return std::get<Value>(callBuiltIn(call, at)); }

  // The call's value or, for a built-in that gives an array, its array.
  BuiltInValue callBuiltIn(const BuiltInCall& call, const Expression& at) {
    std::vector<BuiltInValue> arguments;
    arguments.reserve(call.arguments.size());
    for (const ExpressionPtr& argument : call.arguments) {
      arguments.push_back(givesArray(*argument) ? BuiltInValue(evaluateArray(*argument)) : BuiltInValue(evaluate(*argument)));
    }
    return hostCall(at, [&] { return script::callBuiltIn(*call.builtIn, arguments, environment_); });
  }

  // An array variable, or a call of a built-in that gives an array, as the parser lets through
  // where an array is taken.
  bool givesArray(const Expression& expression) const {
    if (const auto* reference = std::get_if<VariableRef>(&expression.node)) {
      return variable(reference->slot).type.array;
    }
    const auto* call = std::get_if<BuiltInCall>(&expression.node);
    return call != nullptr && call->builtIn->result == BuiltInType::StringArray;
  }

  std::shared_ptr<Elements> evaluateArray(const Expression& expression) {
    if (const auto* reference = std::get_if<VariableRef>(&expression.node)) {
      return arrayOf(reference->slot);
    }
    spend(1);
    const BuiltInCall& call = std::get<BuiltInCall>(expression.node);
    std::shared_ptr<Elements> elements = std::get<std::shared_ptr<Elements>>(callBuiltIn(call, expression));
    spend(elements->size() / 4);  // 64 bytes of elements a step
    return elements;
  }

  Value evaluate(const SharedCall& call, const Expression& at) {
    CallSite* site = &sharedSite(call.site, call.owner, call.member, call.arguments.size(), true);
    const CallArguments arguments = evaluateArguments(call.arguments, site->byRef);
    site = &sharedSite(call.site, call.owner, call.member, call.arguments.size(), true);
    return callWith(at, arguments, [&](const auto& values) {
      if (!site->resolved) {
        site->resolved = host::ResolvedCall::ResolveShared(call.owner->name, call.member, values);
      }
      return site->resolved->call(values);
    });
  }

  // The host resolves a constructor as it creates the object, so the site keeps which arguments
  // go byref.
  Value evaluate(const NewObject& creation, const Expression& at) {
    const CallSite& site = sharedSite(creation.site, creation.objectClass, "Constructor", creation.arguments.size(), false);
    const CallArguments arguments = evaluateArguments(creation.arguments, site.byRef);
    return callWith(at, arguments, [&](const auto& values) { return host::New(creation.objectClass->name, values); });
  }

  // The site of a call on a class rather than on a receiver, with its byref arguments found.
  CallSite& sharedSite(int index, const host::Class* owner, std::string_view method, size_t count, bool shared) {
    CallSite& site = siteFor(index, owner, CallSite::Use::Call);
    if (site.byRef.size() != count) {
      site.byRef = byRefArguments(owner, method, count, shared);
    }
    return site;
  }

  Value evaluate(const Unary& unary, const Expression& at) {
    const Value operand = evaluate(*unary.operand);
    if (unary.op == Unary::Not) {
      if (operand.kind() != Kind::Boolean) {
        typeMismatch(*unary.operand, "Boolean", operand);
      }
      return Value::Boolean(!operand.asBoolean());
    }
    switch (operand.kind()) {
      case Kind::Integer:
        return Value::Integer(static_cast<RBInteger>(0 - static_cast<uint64_t>(operand.asInteger())));
      case Kind::UInt64:
        return Value::UInt64(0 - operand.asUInt64());
      case Kind::Double:
        return Value::Double(-operand.asDouble());
      default:
        typeMismatch(at, "a number", operand);
    }
  }

  // The operator applied to the value of its left operand and, unless it short-circuits, its
  // right one.
  Value combine(const Binary& binary, const Value& left, const Expression& at) {
    if (binary.op == Binary::And || binary.op == Binary::Or) {
      // Short-circuit: the right operand runs only when it decides the result.
      const bool leftTruth = truth(left, *binary.left);
      if (leftTruth == (binary.op == Binary::Or)) {
        return Value::Boolean(leftTruth);
      }
      return Value::Boolean(condition(*binary.right));
    }
    const Value right = evaluate(*binary.right);
    switch (binary.op) {
      case Binary::Equal:
      case Binary::NotEqual:
      case Binary::Less:
      case Binary::Greater:
      case Binary::LessEqual:
      case Binary::GreaterEqual:
      case Binary::Is:
        return Value::Boolean(compare(binary.op, left, right, at));
      case Binary::Add:
        if (left.kind() == Kind::String || right.kind() == Kind::String) {
          if (!isText(left) || !isText(right)) {
            operatorMismatch(binary.op, left, right, at);
          }
          std::string joined(textOf(left));
          joined += textOf(right);
          return Value::Text(joined);
        }
        return arithmetic(binary.op, left, right, at);
      default:
        return arithmetic(binary.op, left, right, at);
    }
  }

  Value testClass(const IsA& isA, const Value& object) {
    if (!object.isNil() && object.kind() != Kind::Object) {
      typeMismatch(*isA.object, "an object", object);
    }
    return Value::Boolean(isKindOf(object, *isA.objectClass));
  }

  // --- Operators ---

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

  // The values of a call's arguments; a variable given where a declaration of the method takes
  // a byref parameter is passed as a reference to it, unless it is a constant.
  struct CallArguments {
    std::vector<Value> values;
    std::vector<int> byRefSlots;
  };

  CallArguments evaluateArguments(const Arguments& arguments, const std::vector<bool>& byRef = {}) {
    CallArguments evaluated;
    evaluated.values.reserve(arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i) {
      const auto* variable = std::get_if<VariableRef>(&arguments[i]->node);
      if (variable != nullptr && !frame_->variables[variable->slot].constant && i < byRef.size() && byRef[i]) {
        evaluated.values.push_back(Value::ByRef(slot(variable->slot).value));
        evaluated.byRefSlots.push_back(variable->slot);
      } else {
        evaluated.values.push_back(evaluate(*arguments[i]));
      }
    }
    return evaluated;
  }

  // Runs a host call with the arguments' values; then each variable passed byref holds what the
  // routine left in it as the variable's declared type.
  template <class Call>
  Value callWith(const Expression& at, const CallArguments& arguments, Call&& call) {
    Value result = hostCall(at, [&] { return call(arguments.values); });
    for (int index : arguments.byRefSlots) {
      Value& value = slot(index).value;
      value = convert(std::move(value), variable(index).type, at);
    }
    return result;
  }

  const Program& program_;
  const Environment& environment_;
  const host::Class& memoryBlock_;
  Frame main_;            // its slots grow only between statements, so references to them stay valid
  Frame* frame_ = &main_;  // of the running call
  int callLevel_ = 0;     // the levels the running call's frame begins at
  std::vector<const Expression*> spine_;  // the chains being evaluated, innermost last
  std::vector<CallSite> sites_;           // by the program's numbering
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
  const int callSiteCount = program_.callSites;
  std::vector<Replacement> replacements;
  try {
    interpreter_->runMore(parseMore(source, firstLine, program_, replacements));
  } catch (...) {
    program_.variables.resize(variableCount);
    program_.main.declaredSlots.resize(declaredCount);
    program_.procedures.resize(procedureCount);
    program_.callSites = callSiteCount;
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
