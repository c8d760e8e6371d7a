// dare's REPL: statements line by line in one session, from a terminal or from a pipe.
#pragma once

namespace dare::tool {

// Runs each statement as soon as it is whole (a block once its end is typed): a bare expression
// shows its value, and an error is reported ("repl:LINE...", counting the lines of the whole
// input) without ending the session. A block with a line that does not parse runs none of its
// lines: the error is reported at that line and the rest of the block is dropped up to its end.
// A variable, Sub or Function of an earlier statement may be declared or defined again at the
// top level: the new one replaces it for what follows (the Subs and Functions defined before keep
// calling the earlier one), and standard error says so ("repl:LINE: Function F redefined").
//
// From a terminal: prompts, and with libedit line editing and a history kept in ~/.dare_history
// (LineEditor), where each statement, a whole block too, is one entry; Ctrl-C stops the statement that runs and comes back to the prompt, the session's variables as
// they were, and at the prompt it throws away the line and the block being typed; Ctrl-D on an
// empty line ends the session, with status 0.
//
// From a pipe: no prompts; the status is 1 when any statement failed, 0 otherwise; Ctrl-C ends
// dare, with status 130.
//
// Quit ends the session from either: RunRepl throws the script::QuitRequested, whose status is
// dare's, once the statement is in the history.
int RunRepl();

}  // namespace dare::tool
