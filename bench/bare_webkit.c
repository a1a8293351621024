/* The baseline for start-up: a bare WebKitGTK program that loads one page from a custom
   scheme; the page makes one request back and the program prints the time it arrived. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char *page =
    "<!doctype html><title>bare</title><script>fetch('bare://localhost/ping');</script>";

static void serve(WebKitURISchemeRequest *request, gpointer data) {
  const char *path = webkit_uri_scheme_request_get_path(request);
  if (strcmp(path, "/ping") == 0) {
    printf("answered %ld\n", (long)(g_get_real_time() / 1000));
    fflush(stdout);
  }
  GInputStream *stream = g_memory_input_stream_new_from_data(page, -1, NULL);
  webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
  g_object_unref(stream);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext *context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", serve, NULL, NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 820);
  GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_main();
  return 0;
}
