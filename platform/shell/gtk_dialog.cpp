/*
 * Shows GTK's native file choosers for opening and saving and returns the chosen paths. Both
 * methods pass sync_result a closure holding a copy of the options; it builds the chooser through
 * make_chooser, runs it until the user decides, and copies the paths out before dropping the
 * chooser. Cancelling is a success with an empty list or an empty optional.
 */
#include "platform/shell/gtk_shell_impl.h"

namespace platform::shell {

namespace {

// "*.pdf" as "*.[pP][dD][fF]": extensions are matched in any letter case, as Windows does.
std::string any_case_pattern(const std::string& extension) {
  std::string out = "*.";
  for (char c : extension) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    // Digits and bytes of non-ASCII characters have no case here and are copied as they are, so
    // "7z" becomes "*.7[zZ]".
    if (lower == upper) {
      out.push_back(c);
    } else {
      out += {'[', lower, upper, ']'};
    }
  }
  return out;
}

GtkFileChooserNative* make_chooser(const DialogOptions& options, GtkFileChooserAction action,
                                   const char* accept) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(options.title.c_str(), nullptr, action, accept, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  for (const auto& filter : options.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
      // A lone "*" bypasses the case pattern, which would turn it into "*.*" and hide names
      // without a dot.
      gtk_file_filter_add_pattern(f, ext == "*" ? "*" : any_case_pattern(ext).c_str());
    }
    // The chooser takes over the filter's floating reference, so the filter is not released here.
    gtk_file_chooser_add_filter(fc, f);
  }
  if (!options.default_path.empty()) {
    const fs::path p(options.default_path);
    // With an error code, a path that is missing or cannot be examined counts as no directory
    // instead of throwing.
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else {
      // For "/home/a/report.pdf" the chooser starts in /home/a and, when saving, suggests
      // report.pdf. A bare "report.pdf" has no parent, so the starting folder is left to GTK.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      }
    }
  }
  return chooser;
}

}  // namespace

base::Result<std::vector<std::string>> GtkShell::dialog_open(const DialogOptions& options) {
  return impl_->sync_result<std::vector<std::string>>(
      [options]() -> base::Result<std::vector<std::string>> {
        GtkFileChooserNative* chooser = make_chooser(options, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
        std::vector<std::string> picked;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
          // The caller owns both the list and each name in it, so the names are copied first and
          // then freed together with the list.
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
          for (GSList* it = files; it != nullptr; it = it->next) {
            picked.emplace_back(static_cast<char*>(it->data));
          }
          g_slist_free_full(files, g_free);
        }
        g_object_unref(chooser);
        return picked;
      });
}

base::Result<std::optional<std::string>> GtkShell::dialog_save(const DialogOptions& options) {
  return impl_->sync_result<std::optional<std::string>>(
      [options]() -> base::Result<std::optional<std::string>> {
        GtkFileChooserNative* chooser = make_chooser(options, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        std::optional<std::string> picked;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
          char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
          // GTK returns null when the choice has no local path; the result then stays empty, as
          // after cancelling.
          if (file != nullptr) {
            picked = std::string(file);
            g_free(file);
          }
        }
        g_object_unref(chooser);
        return picked;
      });
}

}  // namespace platform::shell
