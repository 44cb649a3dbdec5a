#pragma once
// Strict reading and writing of the program's JSON records.
//
// Records are read from JSON text or from a generic JSON value with the same rules: unknown keys
// are skipped, a key given twice is refused, required fields must be present, optional fields
// take their defaults, null is accepted only for std::optional members, and a record may also
// come as an array of its field values in declaration order. Errors read from text end with
// " at line L column C". Written as text, records are compact and keep declaration order;
// written as a value, their keys come out sorted (nlohmann::json keeps keys sorted).
//
// A record type R describes itself with a specialisation of json::Record<R>:
//   template <> struct json::Record<Contact> {
//       static constexpr const char* name = "Contact";
//       static auto fields() { return std::make_tuple(json::required("id", &Contact::id), ...); }
//   };

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"

namespace dravenor::json {

// Where a value ended in the source text; line 0 means "read from a value, no position".
struct Pos {
    int line = 0;
    int column = 0;
};

// A parsed JSON value that keeps member order, duplicate keys and source positions.
struct Node {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's value, or a number's literal as written
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
    std::vector<Pos> key_ends;  // one per member: where its key ended
    Pos end;
};

// Parses JSON text (UTF-8) into a Node; the error text carries the position.
Result<Node> parse(std::string_view text);
// Turns a generic value into a Node without positions.
Node from_generic(const nlohmann::json& value);
// Turns a Node back into a generic value (the last of duplicate keys wins).
nlohmann::json to_generic(const Node& node);

// The last member of that name in an object, as a generic reader would see it; nullptr when the
// node is not an object or has no such member.
const Node* find_member(const Node& object, std::string_view name);

// Compact text of a generic value; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump(const nlohmann::json& value);
std::string dump(const nlohmann::ordered_json& value);

// An error found while reading a record, with the position of the value at fault.
struct ReadError {
    std::string message;
    Pos pos;
};
using ReadResult = std::optional<ReadError>;  // nullopt = success

std::string describe_unexpected(const Node& node);
ReadError invalid_type(const Node& node, std::string_view expected);

template <class R>
struct Record;  // specialised per record type

template <class R, class M>
struct Field {
    const char* key;
    M R::*member;
    bool is_required;
    M fallback;
};

template <class R, class M>
Field<R, M> required(const char* key, M R::*member) {
    return Field<R, M>{key, member, true, M{}};
}
template <class R, class M>
Field<R, M> optional(const char* key, M R::*member, M fallback = M{}) {
    return Field<R, M>{key, member, false, std::move(fallback)};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Reading a value from a Node. A Node given as const is left as it is; from a mutable one the
// strings are moved out (the readers below own the Node they parsed, and the big strings of a
// sealed file or an index need not be copied a second time).
template <class N>
concept NodeLike = std::same_as<std::remove_const_t<N>, Node>;

ReadResult read_value(const Node& node, std::string& out);
ReadResult read_value(Node& node, std::string& out);
ReadResult read_value(const Node& node, bool& out);
ReadResult read_value(const Node& node, std::uint16_t& out);
ReadResult read_value(const Node& node, std::uint32_t& out);
ReadResult read_value(const Node& node, std::uint64_t& out);
ReadResult read_value(const Node& node, std::int64_t& out);
ReadResult read_value(const Node& node, double& out);

template <class R, NodeLike N>
ReadResult read_record(N& node, R& out);

template <NodeLike N, class T>
ReadResult read_value(N& node, std::optional<T>& out) {
    if (node.kind == Node::Kind::Null) {
        out.reset();
        return std::nullopt;
    }
    T value{};
    if (auto err = read_value(node, value)) return err;
    out = std::move(value);
    return std::nullopt;
}

template <NodeLike N, class T>
ReadResult read_value(N& node, std::vector<T>& out) {
    if (node.kind != Node::Kind::Array) return invalid_type(node, "a sequence");
    out.clear();
    out.reserve(node.items.size());
    for (auto& item : node.items) {
        T value{};
        if (auto err = read_value(item, value)) return err;
        out.push_back(std::move(value));
    }
    return std::nullopt;
}

template <NodeLike N, class T>
    requires requires { Record<T>::name; }
ReadResult read_value(N& node, T& out) {
    return read_record(node, out);
}

std::string struct_label(const char* name);
ReadError missing_field(const char* key, Pos pos);
ReadError duplicate_field(const std::string& key, Pos pos);
ReadError invalid_length(std::size_t n, const char* name, std::size_t count, Pos pos);

// The fields of a record, built once: fields() makes the default of every optional field.
template <class R>
const auto& record_fields() {
    static const auto fields = Record<R>::fields();
    return fields;
}

// Calls f with the field at index i of the tuple.
template <class Tuple, class F, std::size_t... I>
void with_field(const Tuple& fields, std::size_t i, F&& f, std::index_sequence<I...>) {
    (void)((i == I ? (f(std::get<I>(fields)), true) : false) || ...);
}

template <class R, NodeLike N>
ReadResult read_record(N& node, R& out) {
    const auto& fields = record_fields<R>();
    using Fields = std::remove_cvref_t<decltype(fields)>;
    constexpr std::size_t count = std::tuple_size_v<Fields>;
    constexpr auto indices = std::make_index_sequence<count>();
    const char* name = Record<R>::name;
    auto read_field = [&](std::size_t i, auto& child) {
        ReadResult err;
        with_field(fields, i, [&](const auto& field) { err = read_value(child, out.*(field.member)); }, indices);
        return err;
    };
    auto set_default = [&](std::size_t i) {
        with_field(fields, i, [&](const auto& field) { out.*(field.member) = field.fallback; }, indices);
    };
    auto is_required = [&](std::size_t i) {
        bool required = false;
        with_field(fields, i, [&](const auto& field) { required = field.is_required; }, indices);
        return required;
    };

    if (node.kind == Node::Kind::Object) {
        static const auto keys = std::apply(
            [](const auto&... field) { return std::array<std::string_view, count>{std::string_view(field.key)...}; },
            fields);
        std::array<bool, count> seen{};
        for (std::size_t m = 0; m < node.members.size(); ++m) {
            auto& [key, child] = node.members[m];
            // Members usually come in declaration order: try that field first.
            std::size_t i = m;
            if (m >= count || keys[m] != key) {
                i = 0;
                while (i < count && keys[i] != key) ++i;
            }
            if (i == count) continue;
            if (seen[i]) return duplicate_field(key, node.key_ends[m]);
            seen[i] = true;
            if (auto err = read_field(i, child)) return err;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (seen[i]) continue;
            if (is_required(i)) return missing_field(keys[i].data(), node.end);
            set_default(i);
        }
        return std::nullopt;
    }

    if (node.kind == Node::Kind::Array) {
        if (node.items.size() > count) return invalid_length(node.items.size(), name, count, node.end);
        for (std::size_t i = 0; i < count; ++i) {
            if (i < node.items.size()) {
                if (auto err = read_field(i, node.items[i])) return err;
                continue;
            }
            if (is_required(i)) return invalid_length(i, name, count, node.end);
            set_default(i);
        }
        return std::nullopt;
    }

    return invalid_type(node, struct_label(name));
}

std::string with_position(const ReadError& error);

// Reads a record (or a list of records) from JSON text; errors carry the position.
template <class T>
Result<T> from_text(std::string_view text) {
    auto node = parse(text);
    if (!node) return node.take_error();
    T value{};
    if (auto err = read_value(*node, value)) return fail(with_position(*err));
    return value;
}

// Reads a record (or a list of records) from a generic value; errors carry no position.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
    Node node = from_generic(value);
    T out{};
    if (auto err = read_value(node, out)) return fail(err->message);
    return out;
}

// Writing. J is nlohmann::ordered_json (declaration order) or nlohmann::json (sorted keys).
template <class J>
J write_value(const std::string& v) {
    return J(v);
}
template <class J>
J write_value(bool v) {
    return J(v);
}
template <class J>
J write_value(std::uint16_t v) {
    return J(v);
}
template <class J>
J write_value(std::uint32_t v) {
    return J(v);
}
template <class J>
J write_value(std::uint64_t v) {
    return J(v);
}
template <class J>
J write_value(std::int64_t v) {
    return J(v);
}
template <class J>
J write_value(double v) {
    return J(v);
}
template <class J, class T>
    requires requires { Record<T>::name; }
J write_value(const T& record);
template <class J, class T>
J write_value(const std::optional<T>& v) {
    if (!v) return J(nullptr);
    return write_value<J>(*v);
}
template <class J, class T>
J write_value(const std::vector<T>& list) {
    J out = J::array();
    for (const auto& item : list) out.push_back(write_value<J>(item));
    return out;
}
template <class J, class T>
    requires requires { Record<T>::name; }
J write_value(const T& record) {
    J out = J::object();
    std::apply([&](const auto&... field) { ((out[field.key] = write_value<J>(record.*(field.member))), ...); },
               Record<T>::fields());
    return out;
}

// Compact JSON text in declaration order.
template <class T>
std::string to_text(const T& value) {
    return dump(write_value<nlohmann::ordered_json>(value));
}

// A generic value; its objects have their keys in sorted order.
template <class T>
nlohmann::json to_value(const T& value) {
    return write_value<nlohmann::json>(value);
}

}  // namespace dravenor::json
