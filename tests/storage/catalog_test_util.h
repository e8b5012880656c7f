#pragma once
// What reading a catalog document comes to, as one text the tests compare: "ok", or the error's display.

#include <string>
#include <string_view>

#include "common/json/error.h"
#include "common/json/reader.h"

namespace korvel::storage::catalog::outcomes {

// `T::deserialize(doc)`.
template <class T>
std::string deserialized(std::string_view doc) {
    try {
        T::deserialize(doc);
        return "ok";
    } catch (const common::json::Error& e) {
        return e.display();
    }
}

// `read` over the document `doc`.
template <class F>
std::string read(std::string_view doc, F read) {
    try {
        common::json::read_document(doc, read);
        return "ok";
    } catch (const common::json::Error& e) {
        return e.display();
    }
}

}  // namespace korvel::storage::catalog::outcomes
