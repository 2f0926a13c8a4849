#pragma once
// XPC objects as the phone's remote XPC speaks them: a small value type and
// its binary codec (little-endian, every object padded with zeros to 4 bytes).
// Decoding is strict: anything malformed or running past its bounds throws
// XpcFormatError and never reads outside the given bytes.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace yolvara::ios::xpc {

// Malformed XPC bytes: what was wrong and at which byte offset.
class XpcFormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Type codes on the wire.
inline constexpr std::uint32_t TYPE_NULL = 0x1000;
inline constexpr std::uint32_t TYPE_BOOL = 0x2000;
inline constexpr std::uint32_t TYPE_INT64 = 0x3000;
inline constexpr std::uint32_t TYPE_UINT64 = 0x4000;
inline constexpr std::uint32_t TYPE_DOUBLE = 0x5000;
inline constexpr std::uint32_t TYPE_DATE = 0x7000;
inline constexpr std::uint32_t TYPE_DATA = 0x8000;
inline constexpr std::uint32_t TYPE_STRING = 0x9000;
inline constexpr std::uint32_t TYPE_UUID = 0xA000;
inline constexpr std::uint32_t TYPE_ARRAY = 0xE000;
inline constexpr std::uint32_t TYPE_DICTIONARY = 0xF000;
inline constexpr std::uint32_t TYPE_FILE_TRANSFER = 0x1A000;

// Containers nested deeper than this are refused on decode, so hostile input
// cannot exhaust the stack.
inline constexpr int MAX_DEPTH = 64;

class Object;

struct Null {
    friend bool operator==(Null, Null) = default;
};
// Nanoseconds since the Unix epoch.
struct Date {
    std::int64_t ns = 0;
    friend bool operator==(Date, Date) = default;
};
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const Uuid&, const Uuid&) = default;
};
using Data = std::vector<std::uint8_t>;
using Array = std::vector<Object>;

// Keys keep the order in which they were inserted (the wire order on decode).
class Dictionary {
  public:
    using Entry = std::pair<std::string, Object>;

    Dictionary() = default;
    Dictionary(std::initializer_list<Entry> entries);

    // Nothing when the key is absent.
    const Object* find(std::string_view key) const;
    // Replaces the value of an existing key in place, else appends.
    void set(std::string key, Object value);
    // Appends without looking for the key: decoding keeps the wire's entries
    // as they are (and stays linear however many there are).
    void append(std::string key, Object value);

    const std::vector<Entry>& entries() const { return _entries; }
    // Out of line: here Object is still incomplete, and clang instantiates
    // the vector's constexpr members where they are used.
    std::size_t size() const;
    bool empty() const;

    friend bool operator==(const Dictionary& a, const Dictionary& b);

  private:
    std::vector<Entry> _entries;
};

// A file transfer: the message id that carries the file and an object that
// describes it (a dictionary whose "s" is the size).
class FileTransfer {
  public:
    FileTransfer(std::uint64_t id, Object object);
    FileTransfer(const FileTransfer& other);
    FileTransfer& operator=(const FileTransfer& other);
    FileTransfer(FileTransfer&&) noexcept = default;
    FileTransfer& operator=(FileTransfer&&) noexcept = default;
    ~FileTransfer();

    std::uint64_t id() const { return _id; }
    const Object& object() const { return *_object; }

    friend bool operator==(const FileTransfer& a, const FileTransfer& b);

  private:
    std::uint64_t _id;
    std::unique_ptr<Object> _object;  // null only once moved from
};

class Object {
  public:
    using Value = std::variant<Null, bool, std::int64_t, std::uint64_t, double, Date, Data,
                               std::string, Uuid, Array, Dictionary, FileTransfer>;

    Object() = default;
    // One constructor per kind, so that a literal picks its XPC type plainly
    // (a bare 3 is an int64, 3u a uint64: write the width you mean).
    Object(Null v) : _value(v) {}
    Object(bool v) : _value(v) {}
    Object(std::int64_t v) : _value(v) {}
    Object(std::uint64_t v) : _value(v) {}
    Object(int v) : _value(static_cast<std::int64_t>(v)) {}
    Object(unsigned v) : _value(static_cast<std::uint64_t>(v)) {}
    Object(double v) : _value(v) {}
    Object(Date v) : _value(v) {}
    Object(Data v) : _value(std::move(v)) {}
    Object(std::string v) : _value(std::move(v)) {}
    Object(const char* v) : _value(std::string(v)) {}
    Object(Uuid v) : _value(v) {}
    Object(Array v) : _value(std::move(v)) {}
    Object(Dictionary v) : _value(std::move(v)) {}
    Object(FileTransfer v) : _value(std::move(v)) {}

    const Value& value() const { return _value; }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(_value);
    }
    // The value when it is of that kind, else nothing.
    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&_value);
    }

    friend bool operator==(const Object& a, const Object& b);

  private:
    Value _value;
};

// Appends the object's bytes (type code, content, padding).
void encode_object(const Object& object, std::vector<std::uint8_t>& out);

// Decodes exactly one object that fills `bytes` wholly.
Object decode_object(std::span<const std::uint8_t> bytes);

// A message body: the body magic and version 5, then the object.
inline constexpr std::uint32_t BODY_MAGIC = 0x42133742;
inline constexpr std::uint32_t BODY_VERSION = 5;
std::vector<std::uint8_t> encode_body(const Object& object);
// Refuses another magic or version, or bytes left after the object.
Object decode_body(std::span<const std::uint8_t> bytes);

// A short description for failure messages and test output ("dictionary(3)").
std::string describe(const Object& object);

}  // namespace yolvara::ios::xpc
