// tests/support/filedmail.cpp — reading back a mail directory and its index file.
#include "tests/support/filedmail.h"

#include "tests/support/process.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

IndexLineFields parseIndexLine(const std::string& storedLine) {
    IndexLineFields f;
    if (storedLine.size() < 2 || storedLine.compare(storedLine.size() - 2, 2, "\r\n") != 0) {
        return f;
    }
    std::string line = storedLine.substr(0, storedLine.size() - 2);
    std::size_t first = line.find('\x01');
    std::size_t second = first == std::string::npos ? first : line.find('\x01', first + 1);
    std::size_t third = second == std::string::npos ? second : line.find('\x01', second + 1);
    if (third == std::string::npos || line.find('\x01', third + 1) != std::string::npos) {
        return f;
    }
    f.subject = line.substr(first + 1, second - first - 1);
    f.address = line.substr(third + 1);
    // user, node, file name, file type, size: blank-separated ahead of the date.
    std::istringstream head(line.substr(0, first));
    std::string user, node;
    if (!(head >> user >> node >> f.filename >> f.filetype >> f.size)) {
        return f;
    }
    f.wellFormed = true;
    return f;
}

FiledMail readFiledMail(const std::string& mailDir, const std::string& indexPath) {
    FiledMail filed;
    for (const auto& e : std::filesystem::directory_iterator(mailDir)) {
        std::string name = e.path().filename();
        if (!e.is_regular_file() || name.size() < 4 || name.substr(name.size() - 4) != ".pop") {
            continue;
        }
        if (name == "incoming.pop") {
            filed.temporary = readFile(e.path());
            continue;
        }
        filed.messages.push_back({name, readFile(e.path()), {}});
    }
    std::sort(filed.messages.begin(), filed.messages.end(),
              [](const FiledMessage& a, const FiledMessage& b) { return a.name < b.name; });

    std::string index = fileExists(indexPath) ? readFile(indexPath) : "";
    for (std::size_t pos = 0; pos < index.size();) {
        std::size_t end = index.find('\n', pos);
        end = end == std::string::npos ? index.size() : end + 1;
        std::string stored = index.substr(pos, end - pos);
        pos = end;
        IndexLineFields fields = parseIndexLine(stored);
        auto it =
            std::find_if(filed.messages.begin(), filed.messages.end(), [&](const FiledMessage& m) {
                return m.name == fields.filename + "." + fields.filetype;
            });
        if (!fields.wellFormed || it == filed.messages.end()) {
            filed.strayLines.push_back(stored);
        } else {
            it->indexLines.push_back(fields);
        }
    }
    return filed;
}
