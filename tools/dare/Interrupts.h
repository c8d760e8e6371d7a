// Ctrl-C (SIGINT) in dare: it stops the statement that runs, wherever the statement is, and at
// the REPL's prompt it ends the line being typed.
//
// A statement runs on the host's thread, the one that made the InterruptHandler. Ctrl-C there
// asks the script library to interrupt (script::RequestInterrupt), and what the statement is
// doing decides how the request reaches it:
// - Computing (a loop that never ends): the interpreter throws script::Interrupted where it next
//   spends a step.
// - Blocked in a read or a write (a pipe with nobody at the other end): that is read(2) or
//   write(2) on the host's thread, deep in Foundation. The handler, installed without
//   SA_RESTART, makes the call fail with EINTR, and Foundation then asks dare's interrupt check
//   (FoundationSetInterruptCheck), which tells it to give up while a statement runs and an
//   interrupt is asked for. Foundation raises that as an NSFileHandleOperationException, the
//   module as a host exception, and the interpreter, seeing the interrupt asked for, ends the
//   statement with Interrupted instead of raising the exception in the script. A Ctrl-C that
//   came just before the call began ends no call, so from a Ctrl-C on until the statement ends
//   the host's thread gets a signal of dare's own every few milliseconds, which ends the call
//   with EINTR in its place. At the prompt the same signal ends the line editor's read (libedit
//   ends el_gets at a read that fails with EINTR) when Ctrl-C came between two of its reads.
// - Waiting in the run loop (WaitForNotification): the run loop sleeps on a condition variable,
//   which no signal wakes. A thread of dare's, which the handler wakes through a pipe, hands the
//   host thread's run loop a notification of its own; the wait wakes, sees the request and
//   throws Interrupted.
// The kernel may give SIGINT to any thread that does not block it (Foundation's own threads
// too): the handler sends it on to the host's thread, whose blocking call has to see it.
#pragma once

#include <script/Interrupt.h>
#include <script/NonCopyable.h>

namespace dare::tool {

class InterruptHandler : NonCopyable {
 public:
  // The status that a shell gives a program that Ctrl-C ended (128 + SIGINT).
  static constexpr int kInterruptedStatus = 130;

  // Installs the handler for the calling thread, the host's. `atPrompt` is for an interactive
  // REPL: between statements, Ctrl-C ends the line at the prompt; otherwise it ends dare there
  // as it ends any program.
  explicit InterruptHandler(bool atPrompt);
  // Puts back SIGINT's default action.
  ~InterruptHandler();

  // Runs `statement`, which Ctrl-C ends by throwing script::Interrupted; a Ctrl-C that came
  // before counts for nothing. Those that follow the one that stopped it never cut dare's report
  // short: in an interactive REPL they count for the next prompt, elsewhere for nothing, since
  // dare then ends by the first.
  template <class Statement>
  void runStatement(Statement&& statement) {
    RunningScope running;
    try {
      statement();
    } catch (const script::Interrupted&) {
      running.stopped();
      throw;
    }
  }

  // Runs `read`, the reading of a line at the prompt, which Ctrl-C makes fail with EINTR;
  // answers whether Ctrl-C came meanwhile, or since the last prompt (while a line was being
  // run or typed ahead), when it does not read at all.
  template <class Read>
  bool readAtPrompt(Read&& read) {
    const PromptScope prompting;
    if (!prompting.interrupted()) {
      read();
    }
    return prompting.interrupted();
  }

  // Ends the process as Ctrl-C ends a program: by SIGINT with its default action, once what was
  // written is flushed.
  [[noreturn]] static void EndAsInterrupted();

 private:
  // Each puts the handler in its mode for its life, then back in the mode between statements.
  // A statement begins with no interrupt asked for, and one that came too late to stop it counts
  // where it ends (for the prompt, or for dare); the prompt takes the Ctrl-C that came since the
  // last prompt.
  class RunningScope : NonCopyable {
   public:
    RunningScope();
    ~RunningScope();
    // Ctrl-C stopped the statement.
    void stopped() { stopped_ = true; }

   private:
    bool stopped_ = false;
  };
  class PromptScope : NonCopyable {
   public:
    PromptScope();
    ~PromptScope();
    bool interrupted() const;
  };
};

}  // namespace dare::tool
