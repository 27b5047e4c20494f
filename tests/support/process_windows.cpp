#include <windows.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/handles_windows.h"
#include "support/process.h"

namespace mscut::test {

namespace {

// An inheritable duplicate of a handle, for the run's side.
HANDLE Inheritable(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    throw std::runtime_error("cannot duplicate a handle");
  return copy;
}

void MustPipe(OwnedHandle& read, OwnedHandle& write, DWORD size) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, size)) throw std::runtime_error("pipe failed");
  read.Reset(r);
  write.Reset(w);
}

// A pipe for one of the run's outputs: the test keeps its reading end, the
// run gets a copy of its writing end.
void OutputPipe(OwnedHandle& read, OwnedHandle& child) {
  OwnedHandle write;
  MustPipe(read, write, 0);
  child.Reset(Inheritable(write.Get()));
}

std::string Drain(HANDLE pipe) {
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got != 0)
    bytes.append(buffer, got);
  return bytes;
}

std::string Quoted(const std::string& word) {
  if (word.find('"') != std::string::npos) throw std::runtime_error("no word can hold a quote");
  return "\"" + word + "\"";
}

// The console's text up to its cursor, each row without its trailing blanks
// and ended by CR LF.
std::string ScreenText(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(screen, &info)) return {};
  std::string text;
  for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
    std::string line(static_cast<std::size_t>(info.dwSize.X), ' ');
    DWORD got = 0;
    ::ReadConsoleOutputCharacterA(screen, line.data(), static_cast<DWORD>(line.size()), {0, row},
                                  &got);
    line.resize(got);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (row < info.dwCursorPosition.Y) {
      text += line + "\r\n";
    } else {
      text += line;
    }
  }
  return text;
}

// Types the text into the console's input, '\n' as the Enter key.
void Type(HANDLE input, const std::string& text) {
  for (char c : text) {
    INPUT_RECORD keys[2] = {};
    for (int i = 0; i < 2; ++i) {
      KEY_EVENT_RECORD& key = keys[i].Event.KeyEvent;
      keys[i].EventType = KEY_EVENT;
      key.bKeyDown = i == 0;
      key.wRepeatCount = 1;
      key.wVirtualKeyCode = c == '\n' ? VK_RETURN : 0;
      key.uChar.AsciiChar = c == '\n' ? '\r' : c;
    }
    DWORD written = 0;
    if (!::WriteConsoleInputA(input, keys, 2, &written)) throw std::runtime_error("cannot type");
  }
}

// A run in a console of its own: the console is made with the process, so
// this one leaves its own console and joins the run's once it is there.
void RunInConsole(const RunOptions& options, const PROCESS_INFORMATION& process,
                  RunResult& result) {
  ::FreeConsole();
  while (!::AttachConsole(process.dwProcessId)) {
    if (::WaitForSingleObject(process.hProcess, 10) != WAIT_TIMEOUT)
      throw std::runtime_error("the run ended before its console could be reached");
  }
  OwnedHandle screen(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
  OwnedHandle keyboard(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
  // What the run shows while it waits for Enter; a run that shows nothing
  // before it waits is given a minute to prove otherwise.
  for (int wait = 0; wait < 6000 && ScreenText(screen.Get()).empty(); ++wait) {
    if (::WaitForSingleObject(process.hProcess, 10) != WAIT_TIMEOUT) break;
  }
  result.console_before_input = ScreenText(screen.Get());
  if (options.during) options.during(static_cast<long>(process.dwProcessId));
  Type(keyboard.Get(), options.input);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  result.out = ScreenText(screen.Get());
  ::FreeConsole();
}

}  // namespace

std::string MscutPath() { return MSCUT_BINARY; }

RunResult RunMscut(const RunOptions& options) {
  const std::string program = options.program.empty() ? MscutPath() : options.program;
  std::string line = options.command_line;
  if (line.empty()) {
    line = Quoted(program);
    for (const std::string& arg : options.args) line += " " + Quoted(arg);
  }
  std::wstring command = Wide(line);
  const std::wstring application = Wide(program);
  const std::wstring cwd = Wide(options.cwd);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  RunResult result;
  PROCESS_INFORMATION process{};
  OwnedHandle process_handle, thread_handle;

  if (options.console) {
    if (!::CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW, nullptr, cwd.empty() ? nullptr : cwd.c_str(), &startup,
                          &process))
      throw std::runtime_error("cannot start " + program);
    process_handle.Reset(process.hProcess);
    thread_handle.Reset(process.hThread);
    RunInConsole(options, process, result);
  } else {
    // The parent's ends are not inherited; the run gets a copy of its own ends.
    OwnedHandle in_read, in_write, out_read, err_read;
    OwnedHandle child_in, child_out, child_err;
    if (options.stdin_kind == Stream::kPipe) {
      // The whole input is in the pipe before the run starts, so that each
      // read of the run sees as much as a block can take.
      MustPipe(in_read, in_write, static_cast<DWORD>(options.input.size() + 65536));
      DWORD written = 0;
      if (!options.input.empty() &&
          (!::WriteFile(in_write.Get(), options.input.data(),
                        static_cast<DWORD>(options.input.size()), &written, nullptr) ||
           written != options.input.size()))
        throw std::runtime_error("cannot fill the input pipe");
      in_write.Reset();
      child_in.Reset(Inheritable(in_read.Get()));
    } else if (options.stdin_kind == Stream::kFd) {
      child_in.Reset(Inheritable(reinterpret_cast<HANDLE>(options.stdin_fd)));
    }
    if (options.stdout_kind == Stream::kPipe) {
      OutputPipe(out_read, child_out);
    } else if (options.stdout_kind == Stream::kFd) {
      child_out.Reset(Inheritable(reinterpret_cast<HANDLE>(options.stdout_fd)));
    }
    if (options.stderr_kind == Stream::kPipe) {
      OutputPipe(err_read, child_err);
    }
    // A closed stream is no handle at all.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in.Get();
    startup.hStdOutput = child_out.Get();
    startup.hStdError = child_err.Get();
    // Unprivileged: the test's own token with every privilege it holds
    // dropped, each named.
    OwnedHandle token, restricted;
    if (options.unprivileged) {
      HANDLE own = nullptr, made = nullptr;
      if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own))
        throw std::runtime_error("cannot open the test's token");
      token.Reset(own);
      DWORD size = 0;
      ::GetTokenInformation(own, TokenPrivileges, nullptr, 0, &size);
      std::vector<char> held(size);
      auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(held.data());
      if (size == 0 || !::GetTokenInformation(own, TokenPrivileges, privileges, size, &size) ||
          !::CreateRestrictedToken(own, 0, 0, nullptr, privileges->PrivilegeCount,
                                   privileges->Privileges, 0, nullptr, &made))
        throw std::runtime_error("cannot make a token without privileges");
      restricted.Reset(made);
    }
    // Under wine a start with a token of its own now and then fails while
    // other tests start theirs; it is tried again a few times before the
    // test fails for it.
    BOOL started = FALSE;
    DWORD error = 0;
    for (int tries = 0; !started && tries < 5; ++tries) {
      if (tries != 0) ::Sleep(100);
      started =
          options.unprivileged
              ? ::CreateProcessAsUserW(restricted.Get(), application.c_str(), command.data(),
                                       nullptr, nullptr, TRUE, 0, nullptr,
                                       cwd.empty() ? nullptr : cwd.c_str(), &startup, &process)
              : ::CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                 nullptr, cwd.empty() ? nullptr : cwd.c_str(), &startup, &process);
      if (!started) error = ::GetLastError();
    }
    if (!started)
      throw std::runtime_error("cannot start " + program + " (error " + std::to_string(error) +
                               ")");
    process_handle.Reset(process.hProcess);
    thread_handle.Reset(process.hThread);
    child_in.Reset();
    child_out.Reset();
    child_err.Reset();

    if (options.during) options.during(static_cast<long>(process.dwProcessId));
    // Both output pipes are drained at once, so that neither can fill and
    // stall the run.
    std::thread err_reader([&] {
      if (err_read.Get() != nullptr) result.err = Drain(err_read.Get());
    });
    if (out_read.Get() != nullptr) result.out = Drain(out_read.Get());
    err_reader.join();
    ::WaitForSingleObject(process.hProcess, INFINITE);
    // What is left in the input pipe; its writing end is closed, so this ends.
    if (in_read.Get() != nullptr) result.unread_input = Drain(in_read.Get());
  }
  DWORD code = 0;
  if (::GetExitCodeProcess(process.hProcess, &code)) result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace mscut::test
