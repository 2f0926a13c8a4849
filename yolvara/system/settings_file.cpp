/*
 * Loads the user's saved service addresses, serves them from memory and writes them back. The
 * constructor reads and checks the file once; only a document that passes every check replaces the
 * empty object, and a bad file goes to _keep_aside(), which leaves a notice for take_notice().
 * save() edits a copy of the document, writes it to disk and only then publishes it to value().
 * install() and installed() share one current file across the process, under a lock separate from
 * those inside each SettingsFile.
 */
#include "yolvara/system/settings_file.hpp"

#include "yolvara/system/atomic_file.hpp"
#include "yolvara/system/error_text.hpp"
#include "yolvara/system/settings.hpp"
#include "yolvara/system/utf8_path.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace yolvara::settings {
namespace {

namespace fs = std::filesystem;
using json::Json;

std::string in_quotes(std::string_view text) {
    return "“" + std::string(text) + "”";
}

// The file's bytes; nothing when it cannot be read.
std::optional<std::string> read_bytes(const fs::path& file) {
    std::error_code ec;
    // Follows links, so a link to a regular file is accepted, while a folder or a pipe is refused
    // before any attempt to open it.
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Why `document` is no settings file (Turkish), or nothing when it is one.
std::optional<std::string> document_problem(const Json& document) {
    if (!document.is_object()) return "bir JSON nesnesi değil";
    for (const auto& setting : service_settings()) {
        const auto it = document.find(setting.key);
        if (it == document.end()) continue;
        if (!it->is_string()) return in_quotes(setting.key) + " bir metin değil";
        const auto& address = it->get_ref<const std::string&>();
        // An empty text stands for the built-in default, and address_problem() would reject it for
        // lacking a scheme.
        if (address.empty()) continue;
        if (const auto problem = address_problem(address)) {
            return in_quotes(setting.key) + ": " + *problem;
        }
    }
    return std::nullopt;
}

std::string normalised(std::string_view address) {
    constexpr std::string_view SPACE = " \t\r\n\f\v";
    const auto first = address.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return "";
    address = address.substr(first, address.find_last_not_of(SPACE) - first + 1);
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return std::string(address);
}

std::mutex installed_lock;
std::shared_ptr<SettingsFile> installed_file;  // guarded by installed_lock

}  // namespace

fs::path aside_path(const fs::path& file, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Splits the time into whole days for the date and a remainder for the clock; flooring to
    // seconds drops the fraction, so 09:05:07.8 is stamped 090507.
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(now - day)};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, ".bad-%04d%02u%02u-%02d%02d%02d", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()));
    const fs::path base = file.filename().concat(stamp);
    fs::path candidate = file.parent_path() / base;
    for (int n = 2;; ++n) {
        std::error_code ec;
        // Looks at the entry itself, so a dangling link also counts as a taken name.
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
        // Builds on a fresh copy of the base name, so the suffixes replace one another: "-2" is
        // followed by "-3", not "-2-3".
        candidate = file.parent_path() / fs::path(base).concat("-" + std::to_string(n));
    }
}

SettingsFile::SettingsFile(fs::path file) : _path(std::move(file)) {
    // Temporaries of a save that a killed process left behind.
    system::remove_stale_temporaries(_path.parent_path(), {}, system::Depth::folder,
                                     system::utf8_from_path(_path.filename()));
    _read();
}

void SettingsFile::_read() {
    std::error_code ec;
    // Does not follow links: a dangling link is not mistaken for a missing file but goes on to
    // fail the read and is kept aside.
    const auto status = fs::symlink_status(_path, ec);
    if (status.type() == fs::file_type::not_found) return;

    const auto bytes = read_bytes(_path);
    if (!bytes) {
        _keep_aside("dosya okunamıyor");
        return;
    }
    Json document;
    try {
        document = Json::parse(*bytes);
    } catch (const Json::exception&) {
        _keep_aside("geçerli bir JSON değil");
        return;
    }
    if (const auto problem = document_problem(document)) {
        _keep_aside(*problem);
        return;
    }
    // Reached only when every check has passed; after any earlier return the document stays an
    // empty object, so the defaults apply.
    _document = std::move(document);
}

void SettingsFile::_keep_aside(const std::string& reason) {
    const fs::path aside = aside_path(_path, std::chrono::system_clock::now());
    std::error_code ec;
    fs::rename(_path, aside, ec);
    const std::string file = system::utf8_from_path(_path);
    if (ec) {
        // Makes the next save() try to move the file away before it writes.
        _bad_in_place = true;
        _notice = "Ayarlar dosyası okunamadı (" + reason +
                  ") ve bir kenara alınamadı: " + system::error_text(ec) +
                  ". Varsayılan adresler kullanılıyor; kaydetmeden önce " + file +
                  " dosyasını düzeltin ya da silin.";
        return;
    }
    _notice = "Ayarlar dosyası okunamadı (" + reason + "). Dosya " +
              in_quotes(system::utf8_from_path(aside)) +
              " adıyla bir kenara alındı; varsayılan adresler kullanılıyor.";
}

std::string SettingsFile::value(std::string_view key) const {
    std::lock_guard lock(_lock);
    const auto it = _document.find(key);
    // Also covers keys outside the service settings, whose members are loaded without a check of
    // their type.
    if (it == _document.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

std::optional<std::string> SettingsFile::take_notice() {
    std::lock_guard lock(_lock);
    return std::exchange(_notice, std::nullopt);
}

void SettingsFile::save(const std::vector<std::pair<std::string, std::string>>& values) {
    // Held for the whole save. Otherwise two saves could start from the same document and the
    // later one would undo the other's changes.
    std::lock_guard save_lock(_save_lock);
    Json document;
    bool bad_in_place = false;
    {
        std::lock_guard lock(_lock);
        // Edits go to this copy, so a throw further down leaves the addresses in memory as they
        // were, even if earlier pairs had been accepted.
        document = _document;
        bad_in_place = _bad_in_place;
    }
    for (const auto& [key, value] : values) {
        const ServiceSetting* setting = find_service_setting(key);
        if (setting == nullptr) throw std::invalid_argument("bilinmeyen ayar: " + key);
        const std::string address = normalised(value);
        if (address.empty()) {
            // Erasing a key that is not there does nothing, so clearing an unsaved address is
            // fine.
            document.erase(key);
            continue;
        }
        if (const auto problem = address_problem(address)) {
            throw SettingsError(std::string(setting->label) + ": " + *problem);
        }
        document[key] = address;
    }

    if (bad_in_place) {
        // The bad file is still where this one goes: it must not be overwritten.
        std::error_code ec;
        // The user may have deleted the file since it was read, and then there is nothing to move.
        if (fs::exists(fs::symlink_status(_path, ec))) {
            fs::rename(_path, aside_path(_path, std::chrono::system_clock::now()), ec);
            if (ec) {
                throw SettingsError("Ayarlar kaydedilmedi: okunamayan " +
                                    system::utf8_from_path(_path) +
                                    " dosyası bir kenara alınamadı: " + system::error_text(ec) +
                                    ". Dosyayı düzeltin ya da silin.");
            }
        }
        std::lock_guard lock(_lock);
        // Cleared once the path is free, even if the write below fails, so a later save does not
        // move the file again.
        _bad_in_place = false;
    }
    try {
        std::error_code ec;
        fs::create_directories(_path.parent_path(), ec);
        // dump() throws on invalid UTF-8; that exception is no std::system_error, so the second
        // handler turns it into a SettingsError.
        system::replace_file(_path, document.dump(2) + "\n");
    } catch (const std::system_error& e) {
        throw SettingsError("Ayarlar kaydedilemedi: " + system::utf8_from_path(_path) +
                            " yazılamadı: " + system::error_text(e.code()) + ".");
    } catch (const std::exception& e) {
        throw SettingsError("Ayarlar kaydedilemedi: " + system::utf8_from_path(_path) +
                            " yazılamadı (" + e.what() + ").");
    }
    std::lock_guard lock(_lock);
    // Published only after the write has succeeded, so value() does not report an address that
    // failed to reach the disk.
    _document = std::move(document);
}

void install(std::shared_ptr<SettingsFile> file) {
    std::lock_guard lock(installed_lock);
    installed_file = std::move(file);
}

std::shared_ptr<SettingsFile> installed() {
    std::lock_guard lock(installed_lock);
    // Returns a copy of the pointer, so a caller can go on using its file after install() has put
    // another in place.
    return installed_file;
}

}  // namespace yolvara::settings
