// Fuzz target: the printable form in which a datagram text enters a log line.
//
// What can honestly be checked of any text: the form holds no control byte
// (C0 or C1) and nothing outside well-formed UTF-8, and behind every
// unescaped "password" or "token" name and its colon (as the same scan of
// strings finds them in the form, each name read as jansson reads it, its
// escapes undone) comes "<NOT PRINTED>".  Of a text built by our own
// encoders, more: its printable form is the same whatever the password and
// the token are.
#include <cstring>

#include "fuzz/datagramtarget.h"
#include "peerlink/m2mattachrequestdatagram.h"
#include "peerlink/m2mattachresponsedatagram.h"

namespace {

// The length of the blank at position i of the printable form: a space, or,
// when escaped is set, a tab, line feed or carriage return as the form
// writes them (\x09, \x0A, \x0D); 0 for anything else.
//
// Between a name and its colon an escaped blank cannot be told from the same
// four characters sent literally (which the masking rightly does not take
// for a blank), so only spaces are skipped there.  Behind the colon both are
// safe: literal characters there belong to the value and are replaced.
size_t blankAt(const std::string& form, size_t i, bool escaped) {
    if (form[i] == ' ') {
        return 1;
    }
    for (const char* text : {"\\x09", "\\x0A", "\\x0D"}) {
        if (escaped && form.compare(i, 4, text) == 0) {
            return 4;
        }
    }
    return 0;
}

size_t skipBlanks(const std::string& form, size_t i, bool escaped) {
    while (i < form.size() && blankAt(form, i, escaped) > 0) {
        i += blankAt(form, i, escaped);
    }
    return i;
}

// Whether the content of a string names a secret once jansson has undone its
// escapes, as the attach's decoder reads the name.
bool namesSecret(const std::string& content) {
    std::string quoted = "\"" + content + "\"";
    json_error_t error;
    json_t* value = json_loadb(quoted.data(), quoted.size(), JSON_DECODE_ANY, &error);
    bool secret = json_is_string(value) && (strcmp(json_string_value(value), "password") == 0 ||
                                            strcmp(json_string_value(value), "token") == 0);
    json_decref(value);
    return secret;
}

// The scan of strings, written apart from the one of the code under test.
void checkSecretsHidden(const std::string& form) {
    const std::string hidden = "\"<NOT PRINTED>\"";
    size_t n = form.size();
    size_t i = 0;
    while (i < n) {
        if (form[i++] != '"') {
            continue;
        }
        size_t start = i;
        while (i < n && form[i] != '"') {
            i += form[i] == '\\' ? 2 : 1;
        }
        if (i >= n) {
            return;
        }
        std::string content = form.substr(start, i - start);
        ++i;
        if (!namesSecret(content)) {
            continue;
        }
        size_t j = skipBlanks(form, i, false);
        if (j >= n || form[j] != ':') {
            continue;
        }
        j = skipBlanks(form, j + 1, true);
        FUZZ_CHECK(form.compare(j, hidden.size(), hidden) == 0);
        i = j + hidden.size();
    }
}

bool validUtf8(const std::string& text) {
    json_t* value = json_string(text.c_str());
    json_decref(value);
    return value != nullptr;
}

std::string attachText(const std::string& user, const std::string& password,
                       const std::string& token) {
    M2MAttachRequestDatagram request;
    request.setType("request");
    request.setFunction("attach");
    request.setToken(token);
    request.setUsername(user);
    request.setPassword(password);
    request.setOptionForTag("password", user);
    return datagramtarget::encoded(request);
}

std::string responseText(const std::string& source, const std::string& token) {
    M2MAttachResponseDatagram response(source, "target", "response", "attach", token, 0, "id");
    return datagramtarget::encoded(response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::beginInput();
    std::string text = fuzzcheck::text(data, size);
    std::string form = M2MDatagram::printableText(text);
    datagramtarget::checkShowsNoControl(form);
    checkSecretsHidden(form);

    // The input also gives a user name, a password and a token, cut at the
    // first two zero bytes.
    std::string parts[3];
    size_t part = 0;
    for (char c : text) {
        if (c == '\0' && part < 2) {
            ++part;
        } else {
            parts[part] += c;
        }
    }
    const std::string& user = parts[0];
    const std::string& password = parts[1];
    const std::string& token = parts[2];
    if (validUtf8(user) && validUtf8(password) && validUtf8(token)) {
        const std::string placeholder = "<NOT PRINTED>";
        std::string sent = attachText(user, password, token);
        FUZZ_CHECK(M2MDatagram::printableText(sent) ==
                   M2MDatagram::printableText(attachText(user, placeholder, placeholder)));
        sent = responseText(user, token);
        FUZZ_CHECK(M2MDatagram::printableText(sent) ==
                   M2MDatagram::printableText(responseText(user, placeholder)));
    }
    return 0;
}
