// The scripts of examples/, each run as its README says, with its output compared exactly to
// its golden file (golden/NAME.out), and notifications of background reads and accepts as
// scripts take them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "Golden.h"
#include "Scratch.h"
#include "ScriptCase.h"

namespace {

// One run of a script from the examples folder. The golden name picks the expected output and also
// labels the test, so it has to be unique in the table and hold only characters that GoogleTest
// accepts in a test name.
struct ExampleCase {
  const char* golden;
  // The script's name without folder or extension: "tour" becomes DARE_EXAMPLES_DIR/tour.dare when
  // the test builds its command line.
  const char* example;
  std::vector<std::string> arguments;  // after the script; "@GOLDEN@" stands for the golden folder
};

// GoogleTest prints a parameter through this operator, so a failure names the case instead of
// dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& stream, const ExampleCase& c) { return stream << c.golden; }

const ExampleCase kExamples[] = {
    {"tour", "tour", {}},
    {"cat", "cat", {"@GOLDEN@/cat.out"}},
    {"pipe", "pipe", {}},
    {"seek", "seek", {}},
    {"background", "background", {}},
    {"echo", "echo", {}},
    {"errors", "errors", {}},
};

class DareExampleTest : public testing::TestWithParam<ExampleCase> {};

TEST_P(DareExampleTest, GivesItsGoldenOutput) {
  // This is dare's working folder. It starts empty and nothing is put into it here, so the check
  // at the end finds whatever a script leaves under a relative name.
  ScratchFolder folder;
  std::vector<std::string> arguments{"run", std::string(DARE_EXAMPLES_DIR) + "/" + GetParam().example + ".dare"};
  for (const std::string& argument : GetParam().arguments) {
    // The marker is replaced only here, which keeps the table free of build paths. Arguments
    // without a marker, if a case is given some, pass through with their text as it stands.
    arguments.push_back(Substitute(argument, {{"GOLDEN", DARE_GOLDEN_DIR}}));
  }
  const DareOutcome outcome = RunDare(arguments, folder.path());
  // The comparison covers the whole output, line ends included, so a deliberate change to what an
  // example prints needs its golden file changed with it.
  EXPECT_EQ(outcome.out, Golden(GetParam().golden + std::string(".out")));
  // Standard error has to be empty even where the script ends with status 0, so a stray message
  // from dare or a module fails the case too.
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  // Whatever an example makes, it makes under /tmp and removes again.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// The generator labels each instance by its golden name, which gives tests such as
// Examples/DareExampleTest.GivesItsGoldenOutput/tour. Two rows with the same golden name would
// clash here, even if they ran different scripts.
INSTANTIATE_TEST_SUITE_P(Examples, DareExampleTest, testing::ValuesIn(kExamples),
                         [](const testing::TestParamInfo<ExampleCase>& info) { return std::string(info.param.golden); });

// Unlike the table's examples, copy needs a source file prepared for it and leaves a file behind,
// so it has a test of its own without the check for an empty folder.
TEST(DareExamples, CopyMakesTheDestinationByteForByte) {
  ScratchFolder folder;
  // The golden text of cat serves merely as a convenient source here. It is kept in a variable
  // because it is both written to source.txt and compared with the copy afterwards.
  const std::string source = Golden("cat.out");
  folder.write("source.txt", source);
  folder.write("copy.txt", std::string(4096, 'x'));  // longer than the source: cut to it
  // Both names are relative and are found because dare runs in the scratch folder, where the two
  // files were just written.
  const DareOutcome outcome =
      RunDare({"run", std::string(DARE_EXAMPLES_DIR) + "/copy.dare", "source.txt", "copy.txt"}, folder.path());
  EXPECT_EQ(outcome.out, Golden("copy.out"));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  // This compares contents and length at once: if the old destination were overwritten without
  // being cut, the rest of its x characters would follow the copied text and the strings would
  // differ.
  EXPECT_EQ(ReadFile(folder.path() + "/copy.txt"), source);
}

// An example that cannot do its work says why on standard error alone, and ends with a status a
// shell can test: 2 for a usage error, 1 for a file that does not open.
struct FailingExample {
  // Labels the test instance, since several rows run the same example and the script's name alone
  // would not be unique.
  const char* name;
  const char* example;
  std::vector<std::string> arguments;
  // The complete text expected on standard error, final newline included; it is compared as it
  // stands, with no markers replaced.
  std::string err;
  int status;
};

std::ostream& operator<<(std::ostream& stream, const FailingExample& c) { return stream << c.name; }

// No row has its files created, so source.txt and input.txt do not exist either. Those rows still
// expect the usage text, which means a script has to check its argument count before it opens
// anything. CutOfFieldZero passes the right number of arguments, but a field of 0 still counts as
// a usage error with status 2.
const FailingExample kFailingExamples[] = {
    {"CatWithoutAFile", "cat", {}, "usage: dare run cat.dare FILE\n", 2},
    {"CatOfAMissingFile", "cat", {"missing.txt"}, "cat.dare: cannot open missing.txt\n", 1},
    {"CopyWithoutItsDestination", "copy", {"source.txt"}, "usage: dare run copy.dare SOURCE DESTINATION\n", 2},
    {"CopyOfAMissingSource", "copy", {"missing.txt", "copy.txt"},
     "cannot read missing.txt: NSCocoaErrorDomain 260\n"
     "The file “missing.txt” couldn’t be opened because there is no such file.\n",
     1},
    {"FgrepWithoutAWord", "fgrep", {}, "usage: dare run fgrep.dare WORD\n", 2},
    {"CutWithoutItsField", "cut", {","}, "usage: dare run cut.dare DELIMITER FIELD\n", 2},
    {"CutOfFieldZero", "cut", {",", "0"}, "cut.dare: the delimiter is text, the field a number from 1\n", 2},
    {"WcWithAnArgument", "wc", {"input.txt"}, "usage: dare run wc.dare < FILE\n", 2},
    {"UniqWithAnArgument", "uniq", {"input.txt"}, "usage: dare run uniq.dare < FILE\n", 2},
};

class DareFailingExampleTest : public testing::TestWithParam<FailingExample> {};

TEST_P(DareFailingExampleTest, SaysWhyOnStandardErrorWithItsStatus) {
  // Left empty on purpose: it makes missing.txt really missing, and it lets the last check show
  // that CopyOfAMissingSource leaves no copy.txt behind when its source cannot be read.
  ScratchFolder folder;
  std::vector<std::string> arguments{"run", std::string(DARE_EXAMPLES_DIR) + "/" + GetParam().example + ".dare"};
  // The case's arguments go after the script's path, where dare hands them to the script instead
  // of reading them as its own.
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const DareOutcome outcome = RunDare(arguments, folder.path());
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, GetParam().err);
  EXPECT_EQ(outcome.status, GetParam().status);
  // It leaves nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

INSTANTIATE_TEST_SUITE_P(Examples, DareFailingExampleTest, testing::ValuesIn(kFailingExamples),
                         [](const testing::TestParamInfo<FailingExample>& info) { return std::string(info.param.name); });

// --- Built-ins and notifications, as scripts use them ---

const ScriptCase kScripts[] = {
    {"TextFunctions",
     R"(Print Str(12) + Str(-1.5) + Str(True), Val(" 42.5abc"), Val("+7"), Val("none"), Val("")
Print Len("h" + Chr(233) + "llo"), Len(""), Asc(Chr(233)), Asc(Chr(128512)), Asc(""), Asc("A")
Print Hex(255), Hex(0), Hex(18446744073709551615), Hex(3.9)
Print Chr(-1)
)",
     "12-1.5True 42.5 7 0 0\n5 0 233 128512 0 65\nFF 0 FFFFFFFFFFFFFFFF 3\n",
     "script.dare:4:7: RuntimeException: Chr(-1): no character has that code\n", 1},
    {"ArgsNameTheScriptAndItsArguments",
     R"(Print ArgCount, Args(0), Args(1), Args(2)
Print Args(3)
)",
     "2 script.dare one two\n", "script.dare:2:7: RuntimeException: Args(3) is out of range: ArgCount is 2\n", 1},
    {"ByteReadsAndAssignsOneByte",
     R"(Dim m As New MemoryBlock(3)
m.Byte(0) = 255
m.byte(2) = 65
Print m.Byte(0), m.Byte(1), m.StringValue(2, 1)
Try
  m.Byte(1) = 256
Catch e As RuntimeException
  Print e.Message
End Try
Print m.Byte(3)
)",
     "255 0 A\na Byte holds 0 to 255, not 256\n",
     "script.dare:10:8: RuntimeException: Byte(3) lies outside the MemoryBlock of 3 bytes\n", 1},
    {"FolderItemsPassToTheModule",
     R"(Dim folder As FolderItem = GetFolderItem(".")
Print folder.NativePath = "@FOLDER@", folder.Exists, folder.Parent.NativePath = GetFolderItem("..").NativePath
Dim notes As FolderItem = folder.Child("notes.txt")
Print notes.Exists, notes.Parent.NativePath = folder.NativePath, GetFolderItem("/").Parent Is Nil
Print NSFileHandleQVX.fileHandleForReadingAtFile(notes).readDataToEndOfFile.StringValue(0, 5)
Dim made As FolderItem = folder.Child("made.txt")
made.CreateFile
Print made.Exists
made.Delete
Print made.Exists
made.Delete
)",
     "True True True\nTrue True True\nhello\nTrue\nFalse\n",
     "script.dare:11:5: RuntimeException: Delete @FOLDER@/made.txt: No such file or directory\n", 1},
    {"NotificationFromAPipeLeavesOthersQueued",
     R"(Dim p As New NSPipeQVX
p.fileHandleForReading.waitForDataInBackgroundAndNotify
p.fileHandleForWriting.writeData("abc")
Dim q As New NSPipeQVX
q.fileHandleForReading.readToEndOfFileInBackgroundAndNotify
q.fileHandleForWriting.writeData("to the end")
q.fileHandleForWriting.closeFile
Dim n As Notification = WaitForNotification(NSFileHandleQVX.NSFileHandleReadToEndOfFileCompletionNotification, 10)
Print n.Name, n.Data.StringValue(0, n.Data.Size), n.FileHandle Is Nil, n.Error
n = WaitForNotification(NSFileHandleQVX.NSFileHandleDataAvailableNotification, 10)
Print n.Name, n.Data Is Nil, n IsA Notification
Print p.fileHandleForReading.availableData.StringValue(0, 3)
Print WaitForNotification(NSFileHandleQVX.NSFileHandleDataAvailableNotification, 0) Is Nil
)",
     "NSFileHandleReadToEndOfFileCompletionNotification to the end True 0\nNSFileHandleDataAvailableNotification True True\n"
     "abc\nTrue\n",
     "", 0},
    {"ClosingAPendingReadBringsItsError",
     R"(Dim p As New NSPipeQVX
p.fileHandleForReading.readInBackgroundAndNotify
p.fileHandleForReading.closeFile
Dim n As Notification = WaitForNotification(NSFileHandleQVX.NSFileHandleReadCompletionNotification, 10)
Print n.Data Is Nil, n.Error
)",
     "True 9\n", "", 0},
    {"AcceptBringsAFileHandleOfItsOwn",
     R"(Dim listener As NSFileHandleQVX = NSFileHandleQVX.fileHandleWithFileDescriptor(ListenOnLoopback, True)
listener.acceptConnectionInBackgroundAndNotify
Dim client As NSFileHandleQVX = NSFileHandleQVX.fileHandleWithFileDescriptor(ConnectToLoopback(listener.fileDescriptor), True)
Dim n As Notification = WaitForNotification(NSFileHandleQVX.NSFileHandleConnectionAcceptedNotification, 10)
Dim server As NSFileHandleQVX = n.FileHandle
Print server IsA NSFileHandleQVX, server Is n.FileHandle, server.Handle <> 0, server.fileDescriptor > 2, n.Error, n.Object Is listener
client.writeData("ping")
Print server.readDataOfLength(4).StringValue(0, 4)
server.readInBackgroundAndNotify
client.writeData("pong")
Dim read As Notification = WaitForNotification(NSFileHandleQVX.NSFileHandleReadCompletionNotification, 10)
Print read.Object Is server, read.Data.StringValue(0, read.Data.Size)
read.Object.writeData("back")
Print client.readDataOfLength(4).StringValue(0, 4)
server.closeFile
Print client.readDataToEndOfFile Is Nil
)",
     "True True True True 0 True\nping\nTrue pong\nback\nTrue\n", "", 0},
    {"NotificationsLeftQueuedAtTheEnd",
     R"(Dim p As New NSPipeQVX
p.fileHandleForReading.readInBackgroundAndNotify
p.fileHandleForWriting.writeData("never taken")
Print WaitForNotification("SomethingElse", 0.2) Is Nil
Dim listener As NSFileHandleQVX = NSFileHandleQVX.fileHandleWithFileDescriptor(ListenOnLoopback, True)
listener.acceptConnectionInBackgroundAndNotify
Dim client As Integer = ConnectToLoopback(listener.fileDescriptor)
Print WaitForNotification("SomethingElse", 0.2) Is Nil
Print WaitForNotification(1, 0)
)",
     "True\nTrue\n", "script.dare:9:7: RuntimeException: type mismatch: expected String, found Integer\n", 1},
    {"BuiltInsCheckTheirArguments", "Print Len(\"a\", \"b\")\n", "", "script.dare:1:7: Len takes 1 argument\n", 2},
    {"ConnectNeedsAListener", "Print ConnectToLoopback(-1)\n", "",
     "script.dare:1:7: RuntimeException: ConnectToLoopback(-1): Bad file descriptor\n", 1},
    {"LoopbackPortNeedsASocket", "Print LoopbackPort(0)\n", "",
     "script.dare:1:7: RuntimeException: LoopbackPort(0): Socket operation on non-socket\n", 1},
};

class DareBuiltInTest : public testing::TestWithParam<ScriptCase> {};

// Every script runs with the same file and the same arguments, so a change to either affects the
// whole table. With "one" and "two" ArgCount is 2, Args(0) is the script itself, and Args(3) is
// the first index out of range.
TEST_P(DareBuiltInTest, ScriptGivesItsExactOutputAndStatus) {
  ScratchFolder folder;
  // Has to be there before the run: FolderItemsPassToTheModule expects notes.txt to exist and
  // prints its first 5 bytes, "hello".
  folder.write("notes.txt", "hello, world\n");
  ExpectScriptOutcome(GetParam(), {"run", "script.dare", "one", "two"}, folder);
}

INSTANTIATE_TEST_SUITE_P(Scripts, DareBuiltInTest, testing::ValuesIn(kScripts), ScriptCaseName);

// Each background operation, started on a handle that the script holds: its notification's
// Object is that very wrapper, whichever of the four it is.
struct StartedOperation {
  // Put into the script as the call to make, and used as the label of the test instance, so each
  // method can stand in the table once.
  const char* method;
  const char* notification;
  // Has to match a variable that the test's script declares before the operation starts, which is
  // either "reader" or "listener".
  const char* handle;  // the script's variable the operation starts on
};

std::ostream& operator<<(std::ostream& stream, const StartedOperation& c) { return stream << c.method; }

// Accepting works on the listening socket, while the other three operations read from the pipe,
// hence the different handles.
const StartedOperation kStartedOperations[] = {
    {"readInBackgroundAndNotify", "NSFileHandleReadCompletionNotification", "reader"},
    {"readToEndOfFileInBackgroundAndNotify", "NSFileHandleReadToEndOfFileCompletionNotification", "reader"},
    {"acceptConnectionInBackgroundAndNotify", "NSFileHandleConnectionAcceptedNotification", "listener"},
    {"waitForDataInBackgroundAndNotify", "NSFileHandleDataAvailableNotification", "reader"},
};

class DareNotificationObject : public testing::TestWithParam<StartedOperation> {};

// One script serves all four operations, because it brings about every event they wait for: a
// connection for the listener, data for the pipe, and the close that a read to the end needs to
// finish. For the accept row, the marked call becomes
// listener.acceptConnectionInBackgroundAndNotify, and ConnectToLoopback completes it. The
// operation starts before any of these events.
TEST_P(DareNotificationObject, IsTheHandleThatStartedTheOperation) {
  ScratchFolder folder;
  folder.write("script.dare", Substitute(R"(Dim listener As NSFileHandleQVX = NSFileHandleQVX.fileHandleWithFileDescriptor(ListenOnLoopback, True)
Dim p As New NSPipeQVX
Dim reader As NSFileHandleQVX = p.fileHandleForReading
@HANDLE@.@METHOD@
Dim client As Integer = ConnectToLoopback(listener.fileDescriptor)
p.fileHandleForWriting.writeData("data")
p.fileHandleForWriting.closeFile
Dim n As Notification = WaitForNotification(NSFileHandleQVX.@NOTIFICATION@, 10)
Print n.Object Is @HANDLE@, n.Name = NSFileHandleQVX.@NOTIFICATION@, n.Error
)", {{"HANDLE", GetParam().handle}, {"METHOD", GetParam().method}, {"NOTIFICATION", GetParam().notification}}));
  const DareOutcome outcome = RunDare({"run", "script.dare"}, folder.path());
  // In order: Object is the same wrapper as the script's variable, Name equals the module's
  // constant, and Error is 0. The wait is limited to 10 seconds, so a notification that never
  // comes shows up as different output and not as a test that hangs.
  EXPECT_EQ(outcome.out, "True True 0\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Operations, DareNotificationObject, testing::ValuesIn(kStartedOperations),
                         [](const testing::TestParamInfo<StartedOperation>& info) { return std::string(info.param.method); });

// What a client outside dare reads from a connection to 127.0.0.1:PORT after sending `request`,
// up to the end that the server's close brings.
std::string ExchangeWithLoopback(std::string_view port, std::string_view request) {
  // The checks below are EXPECT and not ASSERT, since a fatal assertion cannot be used in a
  // function that returns a value. After a failed socket or connect the function runs on: the
  // later calls fail as well, and it returns an empty reply.
  const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port arrives as the text that the script printed, and std::stoi throws if that does not
  // start with a number. Port and address both have to be in network byte order.
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(std::string(port))));
  EXPECT_EQ(connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  // Without MSG_NOSIGNAL, sending to a connection the server has already closed would raise
  // SIGPIPE and end the whole test program; with it, send returns -1 and only this expectation
  // fails.
  EXPECT_EQ(send(connection, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buffer[256];
  // TCP keeps no message boundaries, so the reply may come in several pieces and is gathered until
  // recv returns 0 at the server's close, or -1 on an error. A server that kept the connection
  // open would keep this loop waiting.
  for (ssize_t got; (got = recv(connection, buffer, sizeof buffer, 0)) > 0;) {
    reply.append(buffer, static_cast<size_t>(got));
  }
  close(connection);
  return reply;
}

TEST(DareLoopback, AClientOutsideConnectsToThePortTheScriptPrints) {
  ScratchFolder folder;
  // The script prints its port first, because the client cannot connect until it has read that
  // line. The length 5 in readDataOfLength is that of the "hello" sent below, so the two have to
  // change together. Its closeFile is what ends the client's reading loop.
  folder.write("server.dare", R"(Dim listener As NSFileHandleQVX = NSFileHandleQVX.fileHandleWithFileDescriptor(ListenOnLoopback, True)
Print LoopbackPort(listener.fileDescriptor)
listener.acceptConnectionInBackgroundAndNotify
Dim connection As NSFileHandleQVX = WaitForNotification(NSFileHandleQVX.NSFileHandleConnectionAcceptedNotification, 10).FileHandle
Dim request As MemoryBlock = connection.readDataOfLength(5)
Print "server got", request.StringValue(0, request.Size)
connection.writeData("hello, client")
connection.closeFile
)");
  // Both are declared outside the callback, which fills them by reference, so that the
  // expectations after the run can use them.
  std::string port;
  std::string reply;
  const DareOutcome outcome = RunDareWithClient({"run", "server.dare"}, folder.path(), [&](std::string_view firstLine) {
    // Copies the line into a string of its own, since the view need not stay valid once the
    // callback has returned.
    port = firstLine;
    reply = ExchangeWithLoopback(port, "hello");
  });
  EXPECT_EQ(reply, "hello, client");
  // The port differs from run to run, so the expected output is built from the line the client
  // received, which comes without its newline.
  EXPECT_EQ(outcome.out, port + "\nserver got hello\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  // The system chose a port that is no privileged one.
  EXPECT_GT(std::stoi(port), 1023);
}

}  // namespace
