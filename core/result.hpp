#pragma once
// The one result type of the project: a value or an error text. Errors travel as texts
// because every failure ends up shown to the user unchanged.

#include <string>
#include <utility>
#include <variant>

namespace dravenor {

struct Error {
    std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T* operator->() { return &std::get<0>(data_); }
    const T* operator->() const { return &std::get<0>(data_); }
    T& operator*() & { return std::get<0>(data_); }
    const T& operator*() const& { return std::get<0>(data_); }

    const std::string& error() const { return std::get<1>(data_).text; }
    // Hands the error on to a caller whose result has another value type.
    Error take_error() const { return std::get<1>(data_); }

private:
    std::variant<T, Error> data_;
};

struct Unit {};

// Success or an error text, for operations without a value.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error.text)), failed_(true) {}

    static Status success() { return Status(); }
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }
    Error take_error() const { return Error{error_}; }

private:
    std::string error_;
    bool failed_ = false;
};

}  // namespace dravenor
