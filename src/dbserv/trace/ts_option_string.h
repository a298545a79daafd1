// Option strings: the trigger-language text that travels beside the
// configuration items. Lines starting with '%' are settings or comments;
// words such as ":data" name options; a "%trigger_pos=" line holds the
// trigger position.
#pragma once

// A new string without '%' comments and blanks (all blanks with
// remove_all_blanks, else the leading ones only); null for null. A comment
// whose last '%' stands at the start of its line takes its line feed with it.
char* strip_comment_lines(const char* text, bool remove_all_blanks);

// True when the first occurrence of word in text is followed by the end of
// the text or by '$', '%' or ':'.
bool option_string_has_word(const char* text, const char* word);

// Finds "\n%trigger_pos=" in text, cuts the text there (a NUL over the line
// feed, so the text must be writable) and reads the number after it; true
// when a number was read.
bool option_string_get_trigger_pos(char* text, double* pos);

// A new string: the text up to any "\n%trigger_pos=" line, then a new
// trigger-position line ("%s\n%%trigger_pos=%lf"); null for null.
char* option_string_set_trigger_pos(const char* text, double pos);
