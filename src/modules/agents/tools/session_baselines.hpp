#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::agents::tools {

// The row id and session baseline of each file whose change this process has stored or looked
// up, so a later edit of a large file neither reads its baseline back from the database nor
// sends it there to compare. Registered as an application state; touched only under the
// database lock, which keeps it in step with the rows.
class SessionBaselines {
 public:
  struct Entry {
    std::string id;
    std::shared_ptr<const std::string> baseline;
  };

  const Entry* find(std::string_view session_id, std::string_view path) const;
  void put(std::string_view session_id, std::string_view path, Entry entry);
  void erase(std::string_view session_id, std::string_view path);

 private:
  std::map<std::pair<std::string, std::string>, Entry, std::less<>> entries_;
};

}  // namespace korvane::agents::tools
