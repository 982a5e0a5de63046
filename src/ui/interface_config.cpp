// The configuration editor of the web interface: the section list and the
// search, a section's page with its global form and its entries, the edit
// dialog, the entry actions, and the display and reading of fields.
//
// Changes are made only by POST forms that carry the login's form token;
// the action buttons of an entry are small forms for that reason, so no
// token ever travels in a URL (where access logs and Referer fields would
// keep it). Every value written into the page is HTML-escaped.
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/misc.h"
#include "base/regexp.h"
#include "config/config.h"
#include "config/section.h"
#include "core/connection.h"
#include "ui/interface.h"

namespace {
using Errors = std::vector<std::string>;

std::string esc(const std::string& text) {
    return html_escape(text);
}

// Text for a single-quoted JavaScript string inside an attribute: the
// caller HTML-escapes the whole attribute afterwards.
std::string js_text(const std::string& text) {
    std::string out;
    // Each character is copied or replaced by a JavaScript escape: a backslash is doubled, and
    // quotes, line breaks and angle brackets become escapes, so the text cannot end the
    // single-quoted string it is placed in. Example: it's becomes it\'s, and a<b becomes a\x3cb.
    for (char ch : text) {
        switch (ch) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\x22"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '<': out += "\\x3c"; break;
        case '>': out += "\\x3e"; break;
        default: out += ch;
        }
    }
    return out;
}

// The tooltip attributes of a label: title and help text, both shown as text.
std::string tooltip(const std::string& title, const std::string& text) {
    // Three layers are applied in order. Title and text are HTML-escaped so the tooltip shows them
    // as text, then made into JavaScript string text, then the whole script is HTML-escaped for
    // the attribute. Example: a title a<b becomes a&lt;b, passes js_text unchanged, and is written
    // as a&amp;lt;b; the browser decodes the attribute back to a&lt;b for the script, which the
    // tooltip displays as a<b.
    std::string script = "EnterContent('" + js_text(esc(title)) + "','" + js_text(esc(text)) +
                         "'); Activate();";
    return " onmouseover=\"" + esc(script) + "\" onmouseout=\"deActivate()\"";
}

// A value for display: escaped, with line breaks.
std::string shown_text(const std::string& text) {
    // string_to_html returns an allocated buffer with line breaks turned into br tags; a null
    // result becomes an empty string, and the buffer is freed after the copy.
    char* html = string_to_html(text.c_str(), HTML_NEWLINE_BR);
    std::string out = html ? html : "";
    xfree(html);
    return out;
}

std::string url_encode_text(const std::string& text) {
    // The encoded text is copied before its buffer is freed, then HTML-escaped because callers put
    // it into an href attribute.
    char* encoded = url_encode(text.c_str(), text.size());
    std::string out = encoded ? encoded : "";
    xfree(encoded);
    return esc(out);
}

const char* field_row(int n) {
    // Rows alternate by their number: 0, 2 and 4 get the even class, 1, 3 and 5 the odd one.
    return n % 2 == 0 ? "<tr class=\"entryfieldeven\">" : "<tr class=\"entryfieldodd\">";
}

std::string hidden(const char* name, const std::string& value) {
    // The name is written unescaped, so callers pass only literal names; the value is escaped.
    return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + esc(value) +
           "\">";
}

std::string error_list(const Errors& errors) {
    std::string out;
    // Each error line becomes one red row spanning both columns, in the order given; no errors
    // give an empty string.
    for (const std::string& line : errors)
        out += "<tr><td colspan=\"2\" class=\"error\"><font color=\"red\">" + esc(line) +
               "</font></td></tr>\n";
    return out;
}

std::string checked(bool on) {
    return on ? " checked" : "";
}

// ---- fields

// One field's input row of a form (only enabled fields have one).
void field_dialog_display(std::string& page, const Field& field, size_t position, int row) {
    // The input name comes from the field's index in the whole vector, not from its row, so
    // field_read finds it again with the same index. With field 0 disabled and field 1 enabled,
    // field 1 is named F1 but drawn as row 0.
    const std::string key = "F" + std::to_string(position);
    page += field_row(row);
    page += "<td width=\"20%\"" + tooltip(field.comment, field.desc) + ">" + esc(field.comment) +
            "</td><td>";
    // A checkbox without a value attribute is sent as "on" when checked and not at all otherwise,
    // which is what field_read tests for KEY_active.
    if (field.optional)
        page += "<input type=\"checkbox\" name=\"" + key + "_active\"" + checked(field.active) +
                ">active&nbsp;&nbsp;&nbsp;";
    // A width of zero or less falls back to 20 characters.
    const std::string width = std::to_string(field.width > 0 ? field.width : 20);
    switch (field.type) {
    case FieldType::BOOL: {
        // Only the exact text "true" checks Yes; any other text, the empty one included, checks
        // No.
        bool yes = field.text == "true";
        page += "Yes: <input type=\"radio\" name=\"" + key + "\" value=\"true\"" + checked(yes) +
                "> No: <input type=\"radio\" name=\"" + key + "\" value=\"false\"" +
                checked(!yes) + ">";
        break;
    }
    case FieldType::STRING_SELECT_ONE:
        // All radio buttons share the key, so the form sends the name of the one chosen.
        for (const StringSelect& option : field.options)
            page += "<span" + tooltip(option.comment, option.desc) + ">" + esc(option.comment) +
                    "</span>: <input type=\"radio\" name=\"" + key + "\" value=\"" +
                    esc(option.name) + "\"" + checked(option.selected) + "> ";
        break;
    case FieldType::STRING_SELECT_MANY:
        page += "<table class=\"checklist\">";
        // Each option gets its own checkbox named KEY_OPTIONNAME; field_read rebuilds the list
        // from those names.
        for (const StringSelect& option : field.options)
            page += "<tr><td" + tooltip(option.comment, option.desc) + ">" +
                    esc(option.comment) + "</td><td><input type=\"checkbox\" name=\"" + key +
                    "_" + esc(option.name) + "\"" + checked(option.selected) + "></td></tr>";
        page += "</table>";
        break;
    case FieldType::STRING_RANGE: {
        // Marks the option whose index equals chosen; a chosen value outside the list marks none.
        auto select = [&](const std::string& name, const StringSelectVector& options, int chosen) {
            page += "<select name=\"" + name + "\">";
            for (size_t i = 0; i < options.size(); i++)
                page += "<option value=\"" + esc(options[i].name) + "\"" +
                        (static_cast<int>(i) == chosen ? " selected" : "") + ">" +
                        esc(options[i].comment) + "</option>";
            page += "</select>";
        };
        // The first bound uses the key itself and the second KEY_2; field_read joins the two with
        // a comma.
        select(key, field.options, field.int_value);
        page += "&nbsp;to ";
        select(key + "_2", field.second_options, field.second_value);
        break;
    }
    case FieldType::INT_RANGE:
        page += "<input type=\"text\" name=\"" + key + "\" size=\"" + width + "\" value=\"" +
                std::to_string(field.int_value) + "\"> to <input type=\"text\" name=\"" + key +
                "_2\" size=\"" + width + "\" value=\"" + std::to_string(field.second_value) +
                "\">";
        break;
    case FieldType::MULTILINE_STRING:
        // The text is escaped inside the textarea so that a value containing markup cannot close
        // it.
        page += "<textarea name=\"" + key + "\" cols=\"80\" rows=\"8\">" + esc(field.text) +
                "</textarea>";
        break;
    default:
        page += "<input type=\"text\" name=\"" + key + "\" size=\"" + width + "\" value=\"" +
                esc(field.text) + "\">";
        break;
    }
    page += "</td></tr>\n";
}

void fields_dialog_display(std::string& page, const FieldVector& fields) {
    // The row counter advances only for drawn fields, so colours alternate over the visible rows
    // while the keys keep the vector index.
    int row = 0;
    for (size_t i = 0; i < fields.size(); i++)
        if (fields[i].enabled) field_dialog_display(page, fields[i], i, row++);
}

// Reads one field from the form as the configuration loader reads a value:
// a value that does not convert leaves the field as it was and adds the
// line "LABEL must be NATURE".
void field_read(Field& field, const CGIMap& form, size_t position, Errors* errors) {
    // A disabled field has no input in the form, so its value is kept.
    if (!field.enabled) return;
    const std::string key = "F" + std::to_string(position);
    if (field.optional) {
        // An unchecked optional field is marked inactive, and its value is left as it was without
        // reading or checking the input.
        field.active = form.get(key + "_active") == "on";
        if (!field.active) return;
    }
    std::string value = form.get(key);
    switch (field.type) {
    case FieldType::STRING_SELECT_MANY:
        // The list is rebuilt from the checked options in the options' order, joined by commas.
        // Options a, b and c with a and c checked give "a,c"; none checked gives an empty value.
        value.clear();
        for (const StringSelect& option : field.options) {
            if (form.get(key + "_" + option.name) != "on") continue;
            if (!value.empty()) value += ',';
            value += option.name;
        }
        break;
    case FieldType::STRING_RANGE:
    case FieldType::INT_RANGE:
        // Both bounds go to assign as one text: F3=10 and F3_2=20 give "10,20"; a missing second
        // input gives "10,".
        value += "," + form.get(key + "_2");
        break;
    default:
        break;
    }
    // assign works on a copy, so a value that fails to convert leaves the field untouched; only
    // ConfigError is caught here.
    Field copy = field;
    try {
        copy.assign(value);
    } catch (const ConfigError&) {
        errors->push_back(field.comment + " must be " + field.nature());
        return;
    }
    field = std::move(copy);
}

Errors fields_read(FieldVector& fields, const CGIMap& form) {
    // Every field is read even after a failure, so all error lines appear at once. Fields that
    // converted are changed in place, which is why callers pass a copy and keep it only when the
    // list is empty.
    Errors errors;
    for (size_t i = 0; i < fields.size(); i++)
        field_read(fields[i], form, i, &errors);
    return errors;
}

// Whether a field shows in an entry's table: enabled and holding a value.
bool field_has_value(const Field& field) {
    // An optional field shows when active, even with empty text; a required one shows only when
    // its text is non-empty.
    if (!field.enabled) return false;
    return field.optional ? field.active : !field.text.empty();
}

// ---- entries

std::string base_query(const Section& section, const Subsection& sub) {
    // Both names are URL-encoded and escaped, and the parameters are joined by &amp;, since the
    // result is written inside an href attribute.
    return "config?section=" + url_encode_text(section.name) +
           "&amp;subsection=" + url_encode_text(sub.name);
}

// One entry action as a small POST form with the form token.
std::string action_button(const InterfaceRequest& rq, const Section& section,
                          const Subsection& sub, const Item& item, const char* action,
                          const char* direction, const char* label) {
    // The button posts section, subsection, action and entry id as hidden fields, the direction
    // only for shift, and the login's form token; section_interface_action reads exactly these
    // names.
    std::string out = "<form method=\"POST\" action=\"config\" class=\"entryaction\" "
                      "style=\"display:inline\">" +
                      hidden("section", section.name) + hidden("subsection", sub.name) +
                      hidden("action", action) + hidden("id", std::to_string(item.id));
    if (direction) out += hidden("direction", direction);
    // The label is written unescaped; every caller passes a literal.
    out += interface_hidden_token(rq.csrf) + "<input type=\"submit\" value=\"" + label +
           "\"></form>\n";
    return out;
}

void item_display(std::string& page, const InterfaceRequest& rq, const Section& section,
                  const Subsection& sub, const Item& item) {
    page += "<table class=\"entrydialog\" id=\"entry" + std::to_string(item.id) +
            "\"><tr class=\"listhead\"><td>Option</td><td>Value</td></tr>\n";
    int row = 0;
    for (const Field& field : item.fields) {
        // Fields without a value are left out; row numbers count only shown fields, so the colours
        // alternate.
        if (!field_has_value(field)) continue;
        page += field_row(row++);
        page += "<td width=\"20%\"" + tooltip(field.comment, field.desc) + ">" +
                esc(field.comment) + "</td><td>" + shown_text(field.text) + "</td></tr>\n";
    }
    // Edit is a plain link that only opens the dialog; the change itself is made by that dialog's
    // POST form, which carries the token.
    page += "<tr><td colspan=\"2\"><a href=\"" + base_query(section, sub) +
            "&amp;dialog=show&amp;id=" + std::to_string(item.id) + "\">Edit</a>\n";
    // Each action is its own form, so every entry gets six forms after its Edit link.
    page += action_button(rq, section, sub, item, "delete", nullptr, "Delete");
    page += action_button(rq, section, sub, item, "clone", nullptr, "Clone");
    page += action_button(rq, section, sub, item, "shift", "up", "Up");
    page += action_button(rq, section, sub, item, "shift", "down", "Down");
    page += action_button(rq, section, sub, item, "shift", "top", "Top");
    page += action_button(rq, section, sub, item, "shift", "bottom", "Bottom");
    page += "</td></tr></table>\n";
}

// A search pattern compiled ignoring case; a pattern that does not compile
// adds an error line.
struct SearchPattern {
    // Null when no pattern was given or it failed to compile; the caller tells these apart by
    // whether the text was empty.
    REGEX_T* compiled = nullptr;
    explicit SearchPattern(const std::string& text, const char* label, Errors* errors) {
        if (text.empty()) return;
        compiled = reg_compile(text.c_str(), REG_ICASE_FLAG);
        if (!compiled) errors->push_back(std::string(label) + " must be a regular expression");
    }
    ~SearchPattern() {
        if (compiled) reg_free(compiled);
    }
    // Copying is deleted because the destructor frees the compiled pattern, and a copy would free
    // it a second time.
    SearchPattern(const SearchPattern&) = delete;
    SearchPattern& operator=(const SearchPattern&) = delete;
};

// ---- sections

// The page of a section: its description, the form of its global fields
// and its entries (those matching the search, when one is given).
void section_interface(std::string& page, const InterfaceRequest& rq, Section& section,
                       const Errors& given_errors) {
    // get returns a reference into the form or to a static empty string, so these stay valid for
    // the whole call.
    const std::string& matchname = rq.form.get("matchname");
    const std::string& matchvalue = rq.form.get("matchvalue");
    const bool search = !matchname.empty() || !matchvalue.empty();
    Errors errors = given_errors;
    SearchPattern name_pattern(matchname, "Option", &errors);
    SearchPattern value_pattern(matchvalue, "Value", &errors);
    // A search is bad only when a given pattern did not compile; an empty pattern is no error.
    const bool bad_search = (!matchname.empty() && !name_pattern.compiled) ||
                            (!matchvalue.empty() && !value_pattern.compiled);

    // The read lock is taken after the patterns are compiled and held until return, over every
    // read of the section's fields, subsections and entries.
    SectionReadLock guard(section);
    page += "<table class=\"sectiondesc\"><tr class=\"listhead\"><td>" + esc(section.name) +
            " section</td></tr>\n<tr><td>" + esc(section.desc) + "</td></tr></table>\n";
    // The global form is shown only when the section has global fields and no search is running,
    // with any errors inside it; otherwise errors get a table of their own.
    if (!section.global_fields.empty() && !search) {
        page += "<form method=\"POST\" action=\"config\">" + hidden("section", section.name) +
                hidden("action", "global") + interface_hidden_token(rq.csrf) +
                "<table class=\"entryeditdialog\"><tr class=\"listhead\"><td>Option</td>"
                "<td>Value</td></tr>\n" +
                error_list(errors);
        fields_dialog_display(page, section.global_fields);
        page += "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>"
                "</table></form>\n";
    } else if (!errors.empty()) {
        page += "<table class=\"entryeditdialog\">" + error_list(errors) + "</table>\n";
    }
    // With a bad pattern only the errors are shown and no entries are listed.
    if (bad_search) return;
    for (const Subsection& sub : section.subsections) {
        if (!sub.enabled) continue;
        page += "<table class=\"subsectionheader\"><tr class=\"listhead\"><td" +
                tooltip(sub.comment, sub.desc) + ">" + esc(sub.comment) + "</td><td><a href=\"" +
                base_query(section, sub) + "&amp;dialog=show\">Add</a></td></tr></table>\n";
        // A pattern that was not given is passed to match as null.
        for (const Item& item : sub.items)
            if (item.match(name_pattern.compiled, value_pattern.compiled))
                item_display(page, rq, section, sub, item);
    }
}

bool parse_id(const std::string& text, int* id) {
    // An empty id means no entry and yields -1, which callers take as the global form or an add.
    if (text.empty()) {
        *id = -1;
        return true;
    }
    char* end = nullptr;
    // Only a whole decimal number from 0 to 2147483647 is accepted. "42" gives 42, while "12x"
    // stops at x and "-1" is negative, so both are refused and id is left unchanged.
    long value = strtol(text.c_str(), &end, 10);
    if (*end || value < 0 || value > 0x7fffffff) return false;
    *id = static_cast<int>(value);
    return true;
}

void bad_request() {
    // The refused request is only logged; the page gets no more output.
    putlog(LOG_ERROR | LOG_REQUESTS, "interface: Bad Request");
}

// The add or edit dialog of an entry.
void section_interface_dialog(std::string& page, const InterfaceRequest& rq, Section& section,
                              const Errors& errors) {
    int id = -1;
    // The read lock covers the subsection lookup, the entry search and the drawing of the fields.
    SectionReadLock guard(section);
    Subsection* sub = section.subsection_get(rq.form.get("subsection"));
    if (!sub || !parse_id(rq.form.get("id"), &id)) {
        bad_request();
        return;
    }
    if (!errors.empty()) {
        // The errors of an action (also one on an entry that is gone).
        page += "<table class=\"entryeditdialog\"><tr class=\"listhead\"><td>Option</td>"
                "<td>Value</td></tr>\n" + error_list(errors) + "</table>\n";
        return;
    }
    const Item* item = nullptr;
    // A non-negative id must name an entry of this subsection. The loop does not stop early, so
    // with duplicate ids the last one is used.
    if (id >= 0) {
        for (const Item& entry : sub->items)
            if (entry.id == id) item = &entry;
        if (!item) {
            bad_request();
            return;
        }
    }
    // A disabled subsection shows nothing, not even a log line.
    if (!sub->enabled) return;
    page += "<form method=\"POST\" action=\"config\">" + hidden("section", section.name) +
            hidden("subsection", sub->name) + interface_hidden_token(rq.csrf);
    // An edit posts the entry's id back; an add posts none, so parse_id yields -1 on the way in.
    if (item)
        page += hidden("action", "edit") + hidden("id", std::to_string(item->id));
    else
        page += hidden("action", "add");
    page += "<table class=\"entryeditdialog\"><tr class=\"listhead\"><td>Option</td>"
            "<td>Value</td></tr>\n";
    // An edit shows the entry's current values, an add the subsection's template fields.
    fields_dialog_display(page, item ? item->fields : sub->templ);
    page += "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>"
            "</table></form>\n";
}

// Values the section itself refuses in an entry (as the loader does).
void entry_check(const Section& section, const Subsection& sub, const FieldVector& fields,
                 Errors* errors) {
    // The section's own check runs only when every field was read without error, so it never sees
    // a partly read entry.
    if (!errors->empty()) return;
    try {
        // A ConfigFault's own text becomes the error line; any other ConfigError gives the fixed
        // line below.
        section.item_check(sub.name, fields);
    } catch (const ConfigFault& fault) {
        errors->push_back(fault.what());
    } catch (const ConfigError&) {
        errors->push_back("the entry is refused");
    }
}

// Applies the form's action to the section under its write lock.
Errors section_interface_action(const InterfaceRequest& rq, Section& section) {
    const std::string& action = rq.form.get("action");
    // Without an action nothing is changed and no errors are returned.
    if (action.empty()) return {};
    int id = -1;
    if (!parse_id(rq.form.get("id"), &id)) return {"Entry ID doesn't exist"};
    const std::string& sub_name = rq.form.get("subsection");

    // Every change below and the final update run under the section's write lock.
    SectionWriteLock guard(section);
    // A disabled section, or a named subsection that is unknown or disabled, leaves everything
    // unchanged and returns no error, and update() is not called.
    if (!section.enabled) return {};
    Subsection* named = sub_name.empty() ? nullptr : section.subsection_get(sub_name);
    if (!sub_name.empty() && (!named || !named->enabled)) return {};
    Errors errors;
    // Any action other than add that comes without an id is taken as the global form. The global
    // fields are read into a copy, which replaces them only when every field was read.
    if (id < 0 && action != "add") {
        FieldVector copy = section.global_fields;
        errors = fields_read(copy, rq.form);
        if (errors.empty()) section.global_fields.swap(copy);
    } else if (action == "add") {
        if (!named) return {"Add needs a subsection"};
        // The new entry is built from the subsection, filled from the form and checked by the
        // section. It is appended at the end only when there were no errors.
        Item entry(*named);
        errors = fields_read(entry.fields, rq.form);
        entry_check(section, *named, entry.fields, &errors);
        if (errors.empty()) named->items.push_back(entry);
    } else {
        // The other actions find the entry by id across the whole section; owner is set to the
        // subsection that holds it, which need not be the named one.
        Subsection* owner = nullptr;
        std::list<Item>::iterator it;
        try {
            it = section.item_iterator_get(id, &owner);
        } catch (const ConfigError&) {
            // An id that names no entry gives this line, which interface_page_config shows in the
            // dialog area when a subsection was named.
            return {"Entry ID doesn't exist"};
        }
        std::list<Item>& items = owner->items;
        const std::string& direction = rq.form.get("direction");
        if (action == "delete") {
            items.erase(it);
        } else if (action == "edit") {
            // Edit reads into a copy and swaps it in only after the fields and the section's check
            // passed, so a failed edit changes nothing.
            FieldVector copy = it->fields;
            errors = fields_read(copy, rq.form);
            entry_check(section, *owner, copy, &errors);
            if (errors.empty()) it->fields.swap(copy);
        } else if (action == "clone") {
            // The clone is inserted before the original, so it takes the original's place and the
            // original follows it.
            items.insert(it, Item(*it));
        } else if (action == "shift" && direction == "up") {
            // Up moves the entry before its predecessor: in A, B, C, shifting B gives B, A, C. The
            // first entry stays put.
            if (it != items.begin()) items.splice(std::prev(it), items, it);
        } else if (action == "shift" && direction == "down") {
            // Down moves the following entry in front of this one: in A, B, C, shifting B gives A,
            // C, B. The last entry stays put.
            auto next = std::next(it);
            if (next != items.end()) items.splice(it, items, next);
        } else if (action == "shift" && direction == "top") {
            // Top pushes a copy to the front and erases the original. The iterator stays valid
            // because list insertions do not invalidate it. The first entry is left alone.
            if (it != items.begin()) {
                items.push_front(Item(*it));
                items.erase(it);
            }
        } else if (action == "shift" && direction == "bottom") {
            // Bottom does the same at the end unless the entry is already last; any other action
            // or direction changes nothing.
            if (std::next(it) != items.end()) {
                items.push_back(Item(*it));
                items.erase(it);
            }
        }
    }
    // update() runs and documentsynctime is set to now after every action that passed the checks
    // above, whether or not it changed anything or returned errors.
    section.update();
    documentsynctime = time(nullptr);
    return errors;
}

Section* section_find(const std::string& name) {
    auto it = Section::map.find(name);
    return it == Section::map.end() ? nullptr : it->second;
}
} // namespace

void interface_page_config(std::string& page, const InterfaceRequest& rq) {
    const std::string& name = rq.form.get("section");
    const std::string& subsection = rq.form.get("subsection");
    const std::string& action = rq.form.get("action");
    const std::string& dialog = rq.form.get("dialog");
    // An empty name skips the lookup; a name that is not found is reported below.
    Section* section = name.empty() ? nullptr : section_find(name);

    page += "<form method=\"POST\" action=\"config\">" + interface_hidden_token(rq.csrf) +
            "<table class=\"bigdialog\"><tr class=\"listhead\"><td>Select a Section to "
            "Configure</td></tr>\n<tr><td><select name=\"section\" "
            "onchange=\"this.form.submit()\"><option value=\"\">Select a section</option>";
    for (const auto& [key, s] : Section::map)
        page += "<option value=\"" + esc(key) + "\"" + (s == section ? " selected" : "") + ">" +
                esc(s->comment) + "</option>";
    page += "</select> <input type=\"submit\" value=\"Submit\"></td></tr></table></form>\n";
    page += "<form method=\"POST\" action=\"config\">" + interface_hidden_token(rq.csrf) +
            hidden("section", section ? name : std::string()) +
            "<table class=\"bigdialog\"><tr class=\"listhead\"><td colspan=\"5\">Search "
            "entries</td></tr>\n<tr><td>Option:</td><td><input type=\"text\" "
            "name=\"matchname\" size=\"20\" value=\"" +
            esc(rq.form.get("matchname")) +
            "\"></td><td>Value:</td><td><input type=\"text\" name=\"matchvalue\" size=\"20\" "
            "value=\"" +
            esc(rq.form.get("matchvalue")) +
            "\"></td><td><input type=\"submit\" value=\"Search\"></td></tr></table></form>\n";

    if (!name.empty() && !section) {
        page += "<p class=\"error\">No section is named " + esc(name) + "</p>\n";
        return;
    }
    // A dialog request only draws the dialog; an action sent with it is not applied.
    if (!dialog.empty() && section) {
        section_interface_dialog(page, rq, *section, {});
    } else if (section) {
        Errors errors;
        if (!action.empty()) {
            // A change needs the login's form token; without it the attempt is logged and one
            // error line stands in for the result.
            if (rq.may_change) {
                errors = section_interface_action(rq, *section);
            } else {
                interface_refuse_change(rq.connection, "configuration change");
                errors = {"The form is not valid for this login; nothing was changed"};
            }
        }
        // Errors of an action on a subsection are shown in the dialog area instead of the section
        // page. A failed edit, for example, shows its error lines there, and its form is not drawn
        // again.
        if (!errors.empty() && !subsection.empty())
            section_interface_dialog(page, rq, *section, errors);
        else
            section_interface(page, rq, *section, errors);
    } else if (!rq.form.get("matchname").empty() || !rq.form.get("matchvalue").empty()) {
        for (const auto& entry : Section::map)
            section_interface(page, rq, *entry.second, {});
    }
}
