// Windows form of the child process: CreateProcessW with CREATE_NO_WINDOW, so a
// worker never shows a console window; only the child's two pipe ends are
// inherited (an explicit handle list), so no worker holds another's pipe.
#include "yolvara/system/subprocess.hpp"

#include "yolvara/system/wide_text_windows.hpp"

#include <windows.h>

#include <cwchar>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

namespace yolvara::system {
namespace {

[[noreturn]] void throw_last_error(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Owns one kernel handle and closes it once: a move leaves null behind. INVALID_HANDLE_VALUE is
// skipped too, because that is what CreateFileW returns on failure.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
    Handle& operator=(Handle&& o) noexcept {
        reset();
        h = o.h;
        o.h = nullptr;
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
};

// Quotes one argument so that the usual C runtime rules split it back to the same text.
// Backslashes are counted, not copied at once, because their meaning depends on what follows them:
// they are literal unless a quote comes next.
std::wstring quote_argument(const std::wstring& arg) {
    // An empty argument must still be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            // Each pending backslash is doubled and one more escapes the quote: one backslash
            // before a quote becomes three.
            out.append(backslashes * 2 + 1, L'\\');
            out += c;
            backslashes = 0;
        } else {
            out.append(backslashes, L'\\');
            out += c;
            backslashes = 0;
        }
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

// The environment block of this process with `changes` applied: "NAME=value"
// entries, each ended by a null, the block by one more. Names compare without
// regard to case, as Windows treats them.
std::wstring changed_environment(const EnvironmentChanges& changes) {
    std::vector<std::wstring> names;
    for (const auto& change : changes) names.push_back(widen(change.first));
    std::wstring block;
    // The deleter frees the system's copy even if building the block throws.
    const std::unique_ptr<wchar_t, decltype(&::FreeEnvironmentStringsW)> own(
        ::GetEnvironmentStringsW(), &::FreeEnvironmentStringsW);
    for (const wchar_t* entry = own.get(); entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        // "=C:=C:\\folder": a name may start with "=".
        const std::wstring_view name = text.substr(0, text.find(L'=', 1));
        bool changed = false;
        for (const auto& n : names) {
            changed = changed ||
                      ::CompareStringOrdinal(n.data(), static_cast<int>(n.size()), name.data(),
                                             static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
        }
        if (changed) continue;
        block.append(text);
        block.push_back(L'\0');
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // A removal adds nothing: the loop above has already left the inherited entry out.
        if (!changes[i].second) continue;
        block += names[i] + L"=" + widen(*changes[i].second);
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

}  // namespace

struct Subprocess::Handles {
    Handle process;
    Handle input;
    Handle output;
};

std::shared_ptr<Subprocess> Subprocess::start(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const EnvironmentChanges& environment) {
    // One start at a time: the child's ends of its pipes are inheritable from
    // their making until the child has them, and a child started meanwhile by
    // another thread would take them too where the handle list below is not
    // honoured (Wine), keeping the other child's input open for good.
    static std::mutex starting;
    const std::lock_guard lock(starting);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    if (!CreatePipe(&in_read, &in_write, &inherit, 0)) throw_last_error("CreatePipe");
    // The child's ends close when start returns or throws. If our copy of child_out stayed open,
    // read_line would never see the end of the output after the child exits.
    Handle child_in(in_read), our_in(in_write);
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) throw_last_error("CreatePipe");
    Handle our_out(out_read), child_out(out_write);
    // CreatePipe made both ends inheritable, so ours are taken back. A child holding a copy of
    // our_in would keep its own input open and never see it end.
    SetHandleInformation(our_in.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(our_out.h, HANDLE_FLAG_INHERIT, 0);
    Handle null_err(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));

    SIZE_T size = 0;
    // This first call is meant to fail; it only fills in the size the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attr_buf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) throw_last_error("attributes");
    // The attribute list keeps a pointer to this array, not a copy, so the array must live until
    // the list is deleted.
    HANDLE inherited[] = {child_in.h, child_out.h, null_err.h};
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                              sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW si{};
    // The size of the extended structure, not of the plain one inside it, goes with
    // EXTENDED_STARTUPINFO_PRESENT and makes the attribute list count.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_in.h;
    si.StartupInfo.hStdOutput = child_out.h;
    si.StartupInfo.hStdError = null_err.h;
    si.lpAttributeList = attrs;

    // The program's name comes first, since the child takes the first item as argv[0]. The text
    // stays in a mutable string because CreateProcessW may write into it.
    std::wstring cmd = quote_argument(program.wstring());
    for (const auto& a : args) cmd += L" " + quote_argument(widen(a));
    std::wstring block;
    if (!environment.empty()) block = changed_environment(environment);
    PROCESS_INFORMATION pi{};
    // Inheritance must be TRUE for the handle list to work; the list then narrows it to the three
    // handles. A null environment block passes on this process's environment unchanged.
    const BOOL ok =
        CreateProcessW(program.wstring().c_str(), cmd.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                       environment.empty() ? nullptr : block.data(), nullptr, &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(attrs);
    if (!ok) throw_last_error("CreateProcessW");
    // Only the thread handle goes. The process handle is kept for waiting and killing, and while
    // it is open Windows does not reuse the pid.
    CloseHandle(pi.hThread);

    auto handles = std::make_unique<Handles>();
    handles->process = Handle(pi.hProcess);
    handles->input = std::move(our_in);
    handles->output = std::move(our_out);
    return std::shared_ptr<Subprocess>(
        new Subprocess(static_cast<long>(pi.dwProcessId), std::move(handles)));
}

Subprocess::Subprocess(long pid, std::unique_ptr<Handles> handles)
    : _pid(pid), _handles(std::move(handles)) {}

// Releasing the handles closes the pipes and does not end the child; Windows has no exited child
// to reap.
Subprocess::~Subprocess() = default;

// A process handle stays signalled once the process has ended, so repeated calls agree and neither
// _exited nor a lock is needed. A timeout of 0 just looks and returns.
bool Subprocess::_poll_exit(std::chrono::milliseconds timeout) {
    const DWORD ms = static_cast<DWORD>(timeout.count());
    return WaitForSingleObject(_handles->process.h, ms) == WAIT_OBJECT_0;
}

bool Subprocess::running() {
    return !_poll_exit(std::chrono::milliseconds(0));
}

bool Subprocess::wait_for(std::chrono::milliseconds timeout) {
    return _poll_exit(timeout);
}

void Subprocess::wait() {
    WaitForSingleObject(_handles->process.h, INFINITE);
}

void Subprocess::kill() {
    std::lock_guard lock(_state_lock);
    // running() takes no lock in this form, so it can be called while _state_lock is held.
    if (!running()) return;
    TerminateProcess(_handles->process.h, 1);
}

void Subprocess::terminate() {
    kill();
}

bool Subprocess::write_line(std::string_view line) {
    std::string data(line);
    data += '\n';
    std::lock_guard lock(_input_lock);
    if (_handles->input.h == nullptr) return false;
    std::size_t done = 0;
    // WriteFile may take part of the data, so the loop goes on from what was written. The lock is
    // held throughout: close_input waits until a write blocked on a full pipe is over.
    while (done < data.size()) {
        DWORD n = 0;
        if (!WriteFile(_handles->input.h, data.data() + done,
                       static_cast<DWORD>(data.size() - done), &n, nullptr)) {
            return false;
        }
        done += n;
    }
    // No FlushFileBuffers: on a pipe it waits until the child has read it all.
    return true;
}

void Subprocess::close_input() {
    std::lock_guard lock(_input_lock);
    _handles->input.reset();
}

std::optional<std::string> Subprocess::read_line() {
    return _lines.next([this](char* buf, std::size_t size) -> long {
        DWORD n = 0;
        // Once the child's end is closed and the pipe is drained, ReadFile fails with a broken
        // pipe error, so -1 is also how a normal end of output arrives.
        if (!ReadFile(_handles->output.h, buf, static_cast<DWORD>(size), &n, nullptr)) return -1;
        return static_cast<long>(n);
    });
}

}  // namespace yolvara::system
