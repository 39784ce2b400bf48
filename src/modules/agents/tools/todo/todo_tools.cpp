/*
 * Runs the two checklist tools on lists kept per session in one shared store. Each call looks the
 * store up in the app state, changes its own session's list under the lock and keeps a copy. The
 * lock is released before that copy is emitted and returned, so the event and the output both show
 * the list as this call left it. A call that fails changes nothing and emits nothing.
 */
#include "modules/agents/tools/todo/todo_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "base/uuid.hpp"
#include "json/write.hpp"
#include "modules/agents/tools/schema.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools::todo {

using nlohmann::ordered_json;

namespace {

// The schemas and is_status() both read this array. A new status needs an entry here and also a
// place in status_property(), which names the entries by index.
constexpr std::string_view kStatuses[] = {"pending", "in_progress", "completed"};

// The match is exact and case-sensitive: "Completed" is not a status.
bool is_status(std::string_view status) {
  return std::find(std::begin(kStatuses), std::end(kStatuses), status) != std::end(kStatuses);
}

ordered_json status_property(std::string_view description) {
  return schema::property("string", description, {kStatuses[0], kStatuses[1], kStatuses[2]});
}

TodoError fail(std::string message) { return TodoError{std::move(message)}; }

}  // namespace

std::string short_uuid() {
  std::string id = base::random_uuid();
  // Cuts at the first hyphen: "3f2a9c10-77de-..." gives "3f2a9c10".
  return id.substr(0, id.find('-'));
}

// Takes the items as an argument instead of reading the store, so a caller can pass its copy once
// the lock is gone.
void emit_update(const app::AppHandle& app, const std::string& session_id,
                 const std::vector<TodoItem>& items) {
  ordered_json payload = ordered_json::object();
  payload["session_id"] = session_id;
  payload["todos"] = quorl::json::to_value(items);
  auto sent = app.emit(kTodoUpdateEvent, payload);
  // By now the list is already stored, so a failed emit must not turn the call into an error.
  if (!sent) {
    std::fputs(fmt::format("todo: emit failed: {}\n", sent.error().to_string()).c_str(), stderr);
  }
}

const std::string_view TodoWrite::kDescription =
    "Create or replace the session's todo checklist. Pass the FULL desired list every call \u2014 "
    "this tool overwrites the existing list. Items whose `id` matches any item already in the list "
    "keep their previous status (so you can rewrite wording without losing progress); items "
    "without an `id` get a fresh one and default to `pending`.\n"
    "\n"
    "When to use: at the start of any task with 3+ distinct steps, right after the user approves "
    "a plan, or before starting a long or complex multi-file edit. Skip for trivial single-step "
    "work.\n"
    "\n"
    "Rules: keep exactly one item `in_progress` at a time; mark every item `completed` the moment "
    "it is done (do not batch); keep each `content` concise (imperative, ~5-10 words) and write "
    "`active_form` in present-continuous tense.";

ordered_json TodoWrite::parameters() {
  using schema::property;
  ordered_json item_properties = ordered_json::object();
  item_properties["id"] = property(
      "string",
      "Reuse the id of an existing item to preserve its status across a rewrite. Omit for new "
      "items.");
  item_properties["content"] = property(
      "string",
      "Imperative form shown when pending/completed, e.g. 'Add migration for users table'.");
  item_properties["active_form"] = property(
      "string",
      "Present-continuous form shown when in_progress, e.g. 'Adding migration for users table'.");
  item_properties["status"] = status_property(
      "Defaults to 'pending'. Only set explicitly when creating an already-completed item or "
      "restoring state.");

  ordered_json items = ordered_json::object();
  items["type"] = "object";
  items["properties"] = std::move(item_properties);
  // `id` and `status` stay out of the required names because call() fills them in when they are
  // absent.
  items["required"] = ordered_json::array({"content", "active_form"});

  ordered_json todos = ordered_json::object();
  todos["type"] = "array";
  todos["description"] = "Full desired todo list in display order.";
  todos["items"] = std::move(items);

  ordered_json properties = ordered_json::object();
  properties["todos"] = std::move(todos);
  return schema::object({"todos"}, std::move(properties));
}

tl::expected<TodoListOutput, TodoError> TodoWrite::call(TodoWriteArgs args, std::stop_token) const {
  auto* store = app_.try_state<TodoStore>();
  if (store == nullptr) return tl::unexpected(fail("TodoStore unavailable"));
  std::vector<TodoItem> list;
  list.reserve(args.todos.size());
  {
    // The guard lives to the end of this block, so reading the old list and storing the new one
    // are one step for other threads.
    auto lists = store->lock();
    std::vector<TodoItem> previous;
    // Moving the old list out leaves an emptied entry in the map, which is fine because the same
    // hold of the lock replaces it below. A session without a list starts with `previous` empty.
    if (auto it = lists->find(session_id_); it != lists->end()) previous = std::move(it->second);
    for (auto& given : args.todos) {
      TodoItem item;
      item.status = given.status && is_status(*given.status) ? *given.status : "pending";
      if (given.id) {
        item.id = std::move(*given.id);
        // The stored status wins over the given one: an item stored as "completed" and sent again
        // as "pending" stays "completed". An id that matches nothing is kept as given, with the
        // status chosen above.
        for (const auto& old : previous) {
          if (old.id == item.id) {
            item.status = old.status;
            break;
          }
        }
      } else {
        item.id = short_uuid();
      }
      item.content = std::move(given.content);
      item.active_form = std::move(given.active_form);
      list.push_back(std::move(item));
    }
    (*lists)[session_id_] = list;
  }
  emit_update(app_, session_id_, list);
  return TodoListOutput{std::move(list)};
}

const std::string_view TodoUpdateStatus::kDescription =
    "Flip a single todo item's status by id. Use to move an item from `pending` to `in_progress` "
    "when you start working on it, and to `completed` the moment you finish. Maintain exactly one "
    "`in_progress` item at a time.";

ordered_json TodoUpdateStatus::parameters() {
  ordered_json properties = ordered_json::object();
  properties["id"] = schema::property("string", "Todo item id (from the output of todo_write).");
  properties["status"] = status_property("New status.");
  return schema::object({"id", "status"}, std::move(properties));
}

tl::expected<TodoListOutput, TodoError> TodoUpdateStatus::call(TodoUpdateStatusArgs args,
                                                               std::stop_token) const {
  if (!is_status(args.status)) {
    return tl::unexpected(fail(fmt::format("invalid status: {}", args.status)));
  }
  auto* store = app_.try_state<TodoStore>();
  if (store == nullptr) return tl::unexpected(fail("TodoStore unavailable"));
  std::vector<TodoItem> copy;
  {
    auto lists = store->lock();
    auto it = lists->find(session_id_);
    // Points into the stored vector, so it may be used only while the guard is alive.
    TodoItem* found = nullptr;
    if (it != lists->end()) {
      for (auto& item : it->second) {
        if (item.id == args.id) {
          found = &item;
          break;
        }
      }
    }
    // A session without a list and an id missing from the list end in the same error. Returning
    // from here also releases the lock.
    if (found == nullptr) {
      return tl::unexpected(fail(fmt::format("todo id not found: {}", args.id)));
    }
    found->status = args.status;
    // Copies the whole list, not just the changed item, since the event and the output both carry
    // all items.
    copy = it->second;
  }
  emit_update(app_, session_id_, copy);
  return TodoListOutput{std::move(copy)};
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(TodoWrite tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(TodoUpdateStatus tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools::todo
