/* The floor the start-up benchmark compares the program with: a WebKitGTK
 * window of the same size showing the same page, and nothing else. Built by
 * scripts/benchmark.mjs in a temporary folder; never shipped.
 * Usage: benchmark-minimal URL */
#include <stdlib.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static WebKitWebView *view;

static WebKitWebView *create_web_view(WebKitAutomationSession *session, gpointer data) {
  (void)session;
  (void)data;
  return view;
}

/* Lets WebKitWebDriver read the page's paint timing, as it does for the program. */
static void automation_started(WebKitWebContext *context, WebKitAutomationSession *session, gpointer data) {
  (void)context;
  (void)data;
  WebKitApplicationInfo *info = webkit_application_info_new();
  webkit_application_info_set_name(info, "benchmark-minimal");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view), NULL);
}

int main(int argc, char **argv) {
  if (argc < 2 || !gtk_init_check(&argc, &argv)) return 2;
  const char *inspector = getenv("WEBKIT_INSPECTOR_SERVER");
  gboolean automation = inspector && *inspector;
  WebKitWebContext *context = webkit_web_context_new();
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), NULL);
  }
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                      automation, NULL));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
