// oauth/jsonfield.h — reading members of a parsed JSON object without exceptions (private to
// oauth/: the build turns nlohmann-json's exceptions off, so a wrong type must be asked first).
#pragma once

#include "platform/secret.h"

#include <nlohmann/json.hpp>
#include <string>

// The string member `name` of `object`, or false when it is missing or not a string.
inline bool jsonString(const nlohmann::json& object, const char* name, std::string& out) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        return false;
    }
    out = found->get_ref<const std::string&>();
    return true;
}

// A whole-number member; servers send expires_in as a number or, now and then, as digits in a
// string. False when missing, of another type or out of `lowest`..`highest`.
inline bool jsonNumber(const nlohmann::json& object, const char* name, long lowest, long highest,
                       long& out) {
    auto found = object.find(name);
    if (found == object.end()) {
        return false;
    }
    long value = 0;
    if (found->is_number_integer()) {
        auto wide = found->get<long long>();
        if (wide < lowest || wide > highest) {
            return false;
        }
        value = static_cast<long>(wide);
    } else if (found->is_string()) {
        const std::string& digits = found->get_ref<const std::string&>();
        if (digits.empty() || digits.size() > 12) {
            return false;
        }
        for (char c : digits) {
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        if (value < lowest || value > highest) {
            return false;
        }
    } else {
        return false;
    }
    out = value;
    return true;
}

// Text for a file or a trace: invalid UTF-8 replaced, never an abort.
inline std::string jsonText(const nlohmann::json& value, int indent = -1) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Wipes every string member of `object` (an answer or a token file that held tokens) before it
// goes: the parsed copies are the library's, so they are wiped where they stand.
inline void jsonWipeStrings(nlohmann::json& object) {
    for (auto& member : object) {
        if (member.is_string()) {
            wipeText(member.get_ref<std::string&>());
        }
    }
}
