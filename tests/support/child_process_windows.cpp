// The child process on Windows: CreateProcessW with the child's two pipe ends
// and the null device as its only inherited handles (an explicit list), so a
// child never holds another child's pipe; a process group of its own on this
// process's console, for Ctrl+Break; the pipe's fill looked at for the time
// limit, since an anonymous pipe cannot be waited on.
#include "tests/support/child_process.hpp"

#include "yolvara/system/wide_text_windows.hpp"

#include <cwchar>
#include <cwctype>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace yolvara::testing {
namespace {

// Runs a child through Win32 handles: the constructor makes the pipes, quotes the command line,
// builds the environment block and starts the process. Native keeps the parent's pipe ends and the
// process handle, each in an owner that closes it. _read_some polls the output pipe for the shared
// line reader, and failed system calls become std::system_error through this function.
[[noreturn]] void throw_last_error(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Sole owner of one handle: moving leaves the source null, so that each handle is closed once.
class Handle {
  public:
    Handle() = default;
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null; mapping it to null leaves a
    // single test for "no handle".
    explicit Handle(HANDLE h) : _h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : _h(std::exchange(other._h, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        reset();
        _h = std::exchange(other._h, nullptr);
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (_h != nullptr) CloseHandle(_h);
        _h = nullptr;
    }
    HANDLE get() const { return _h; }

  private:
    HANDLE _h = nullptr;
};

// One argument as the C runtime's parser reads it back.
std::wstring quoted(const std::wstring& arg) {
    // An empty argument still needs quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote. One backslash and a quote become three
        // backslashes and a quote: two for the backslash, one to escape the quote. Before any
        // other character the run is copied as it is.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        out += c;
        backslashes = 0;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

// Whether the block entry `entry` (NAME=value) names `name`; names are read
// without regard to case, as Windows reads them.
bool named(std::wstring_view entry, const std::wstring& name) {
    // The size is checked first so that the index stays inside the entry; the '=' test then
    // rejects longer names that merely begin with this one.
    if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::towupper(entry[i]) != std::towupper(name[i])) return false;
    }
    return true;
}

// This process's environment, changed by `env`, as a block of wide entries.
std::wstring environment_block(const ChildEnvironment& env) {
    std::vector<std::wstring> removed;
    for (const auto& name : env.remove) removed.push_back(system::widen(name));
    std::wstring block;
    wchar_t* const own = GetEnvironmentStringsW();
    if (own == nullptr) throw_last_error("GetEnvironmentStringsW");
    // Entries lie end to end, each closed by a null, and an empty entry ends the block.
    for (const wchar_t* entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        bool drop = false;
        for (const auto& name : removed) drop = drop || named(entry, name);
        if (!drop) block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(own);
    for (const auto& entry : env.add) block.append(system::widen(entry)).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

struct ChildProcess::Native {
    Handle process;
    Handle in;
    Handle out;
    DWORD pid = 0;
};

ExitStatus ended_by_interruption() {
    return exited(static_cast<long>(STATUS_CONTROL_C_EXIT));
}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const ChildEnvironment& env)
    : _native(std::make_unique<Native>()) {
    // Makes both ends of each pipe inheritable, as handles in the attribute list must be. The
    // parent's ends lose the flag again below.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) throw_last_error("CreatePipe");
    // The child's ends belong to locals, so this process's copies close when the constructor
    // returns. Without that, the output pipe would never report as broken after the child ends.
    Handle child_in(read_end);
    _native->in = Handle(write_end);
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) throw_last_error("CreatePipe");
    _native->out = Handle(read_end);
    Handle child_out(write_end);
    SetHandleInformation(_native->in.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(_native->out.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null_err(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
    if (null_err.get() == nullptr) throw_last_error("NUL");

    SIZE_T size = 0;
    // This call only asks for the size and is expected to fail, so its result is not checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> list_buffer(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        throw_last_error("InitializeProcThreadAttributeList");
    }
    // The attribute list keeps a pointer to this array, which must therefore live until the list
    // is deleted.
    HANDLE inherited[] = {child_in.get(), child_out.get(), null_err.get()};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
        DeleteProcThreadAttributeList(attributes);
        throw_last_error("UpdateProcThreadAttribute");
    }
    STARTUPINFOEXW startup{};
    // The size is that of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below; the
    // attribute list is read from it.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_in.get();
    startup.StartupInfo.hStdOutput = child_out.get();
    startup.StartupInfo.hStdError = null_err.get();
    startup.lpAttributeList = attributes;

    // Kept in a writable string because CreateProcessW may modify the command line buffer. The
    // program comes first, as the child's argv[0].
    std::wstring command = quoted(program.wstring());
    for (const auto& arg : args) command += L" " + quoted(system::widen(arg));
    std::wstring block = environment_block(env);
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(
        program.wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
        CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
        block.data(), nullptr, &startup.StartupInfo, &info);
    DeleteProcThreadAttributeList(attributes);
    if (!started) throw_last_error("CreateProcessW");
    CloseHandle(info.hThread);
    _native->process = Handle(info.hProcess);
    _native->pid = info.dwProcessId;
}

ChildProcess::~ChildProcess() {
    _native->in.reset();
    _native->out.reset();
    // A wait of zero only asks whether the process still runs. TerminateProcess returns before the
    // process is gone, hence the second wait.
    if (_native->process.get() != nullptr &&
        WaitForSingleObject(_native->process.get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(_native->process.get(), 1);
        WaitForSingleObject(_native->process.get(), INFINITE);
    }
}

long ChildProcess::pid() const {
    return static_cast<long>(_native->pid);
}

void ChildProcess::write(std::string_view text) {
    while (!text.empty()) {
        DWORD n = 0;
        if (_native->in.get() == nullptr ||
            !WriteFile(_native->in.get(), text.data(), static_cast<DWORD>(text.size()), &n,
                       nullptr)) {
            throw_last_error("write to the child");
        }
        // WriteFile may take fewer bytes than offered; the loop goes on with the rest.
        text.remove_prefix(n);
    }
}

void ChildProcess::close_input() {
    _native->in.reset();
}

ChildProcess::Read ChildProcess::_read_some(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        DWORD available = 0;
        // Peeking does not wait, whereas ReadFile on an empty pipe would block past the limit.
        if (!PeekNamedPipe(_native->out.get(), nullptr, 0, nullptr, &available, nullptr)) {
            // Every writer has gone and nothing is left: the end of the output.
            if (GetLastError() == ERROR_BROKEN_PIPE) return Read::end;
            throw_last_error("read from the child");
        }
        if (available > 0) {
            char buf[4096];
            DWORD n = 0;
            // Asks for no more than is there: 10 waiting bytes give a read of 10, while 5000 give
            // 4096 and leave 904 for the next call.
            const DWORD want = available < sizeof buf ? available : DWORD{sizeof buf};
            if (!ReadFile(_native->out.get(), buf, want, &n, nullptr)) {
                if (GetLastError() == ERROR_BROKEN_PIPE) return Read::end;
                throw_last_error("read from the child");
            }
            _pending.append(buf, n);
            return Read::data;
        }
        // Tested after the peek, so even a limit of zero looks at the pipe once.
        if (std::chrono::steady_clock::now() >= deadline) return Read::timeout;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

ExitStatus ChildProcess::wait() {
    WaitForSingleObject(_native->process.get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(_native->process.get(), &code)) throw_last_error("GetExitCodeProcess");
    // A code above the range of a 32-bit long turns negative: 0xC000013A becomes -1073741510.
    // ended_by_interruption casts the same way, so the two compare equal.
    return exited(static_cast<long>(code));
}

void ChildProcess::interrupt() {
    // Ctrl+C is disabled in a new process group, so Ctrl+Break is sent; the child's pid is also
    // its group's id.
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, _native->pid)) {
        throw_last_error("GenerateConsoleCtrlEvent");
    }
}

}  // namespace yolvara::testing
