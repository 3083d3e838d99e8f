// Saves a picture of the whole X screen as PNG: corvane_screenshot OUT.png
#include <cstdio>

#include <gtk/gtk.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvane_screenshot OUT.png\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (picture == nullptr) {
    std::fprintf(stderr, "cannot read the screen\n");
    return 1;
  }
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(picture, argv[1], "png", &error, nullptr);
  g_object_unref(picture);
  if (!saved) {
    std::fprintf(stderr, "cannot save %s: %s\n", argv[1], error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}
