/* Lumadermix Skin Mask for GIMP 2.10: "Filters > Lumadermix > Skin Mask…".
 *
 * Hands the active layer's pixels to the engine module through its host-application functions
 * and writes the skin mask into a new layer mask of that layer; the layer's colours are left as
 * they are. Run interactively, the engine's editor opens first and the settings chosen there
 * are kept for the next run (a JSON file in GIMP's folder). Non-interactive calls (batch mode)
 * take the engine settings JSON as an argument ("" for the kept settings).
 *
 * Sections: 1. the engine module  2. kept settings  3. pixels  4. the procedure */
#include <dlfcn.h>
#include <libgimp/gimp.h>
#include <stdio.h>
#include <string.h>

#include "host_api.h"

#define PROCEDURE "plug-in-lumadermix-skin-mask"
#define SETTINGS_FILE "lumadermix-skin-mask.json"
#define SETTINGS_SIZE 4096

static void query(void);
static void run(const gchar* name, gint nparams, const GimpParam* params, gint* nreturn, GimpParam** returns);

const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()

/* ---------------------------------------------------------------------------------------------
 * 1. The engine module
 * ------------------------------------------------------------------------------------------- */

typedef struct {
  void* module;
  __typeof__(createInstance)* create;
  __typeof__(clearInstance)* clear;
  __typeof__(setSettingsFromJson)* setSettings;
  __typeof__(getSettingsInJson)* getSettings;
  __typeof__(setIccProfile)* setIcc;
  __typeof__(processImageFromMemory)* process;
  __typeof__(showPluginWithImage)* show;
} Engine;

/* The module of a package or `make install`: PREFIX/lib, four folders above this plug-in's
 * PREFIX/lib/gimp/2.0/plug-ins/NAME/NAME. NULL when the plug-in's own path is unknown. */
static gchar* packagedModule(void) {
  gchar* self = g_file_read_link("/proc/self/exe", NULL);
  if (!self) return NULL;
  gchar* folder = g_path_get_dirname(self);
  gchar* module = g_build_filename(folder, "..", "..", "..", "..", "libLumadermixSkinMask.so", NULL);
  g_free(folder);
  g_free(self);
  return module;
}

/* The module: $LUMADERMIX_LIBRARY, else the copy `make install-gimp` put in
 * ~/.local/lib/lumadermix, else the installed one beside this plug-in, else the one of the
 * build that made this plug-in. */
static gboolean loadEngine(Engine* engine, gchar** error) {
  gchar* installed =
      g_build_filename(g_get_home_dir(), ".local", "lib", "lumadermix", "libLumadermixSkinMask.so", NULL);
  gchar* packaged = packagedModule();
  const gchar* candidates[4] = {g_getenv("LUMADERMIX_LIBRARY"), installed, packaged, LM_BUILD_LIBRARY};
  GString* tried = g_string_new(NULL);
  memset(engine, 0, sizeof *engine);
  for (int i = 0; i < 4 && !engine->module; ++i) {
    if (!candidates[i] || !*candidates[i]) continue;
    engine->module = dlopen(candidates[i], RTLD_NOW | RTLD_LOCAL);
    if (!engine->module) g_string_append_printf(tried, "\n%s", dlerror());
  }
  g_free(installed);
  g_free(packaged);
  if (!engine->module) {
    *error = g_strdup_printf("The Lumadermix engine could not be loaded:%s", tried->str);
    g_string_free(tried, TRUE);
    return FALSE;
  }
  g_string_free(tried, TRUE);
  *(void**)&engine->create = dlsym(engine->module, "createInstance");
  *(void**)&engine->clear = dlsym(engine->module, "clearInstance");
  *(void**)&engine->setSettings = dlsym(engine->module, "setSettingsFromJson");
  *(void**)&engine->getSettings = dlsym(engine->module, "getSettingsInJson");
  *(void**)&engine->setIcc = dlsym(engine->module, "setIccProfile");
  *(void**)&engine->process = dlsym(engine->module, "processImageFromMemory");
  *(void**)&engine->show = dlsym(engine->module, "showPluginWithImage");
  if (!engine->create || !engine->clear || !engine->setSettings || !engine->getSettings || !engine->setIcc ||
      !engine->process || !engine->show) {
    *error = g_strdup("The Lumadermix engine module lacks its host functions.");
    dlclose(engine->module);
    engine->module = NULL;
    return FALSE;
  }
  return TRUE;
}

/* ---------------------------------------------------------------------------------------------
 * 2. Kept settings
 * ------------------------------------------------------------------------------------------- */

static gchar* settingsPath(void) { return g_build_filename(gimp_directory(), SETTINGS_FILE, NULL); }

static void applyKeptSettings(const Engine* engine, void* instance) {
  gchar* path = settingsPath();
  gchar* json = NULL;
  if (g_file_get_contents(path, &json, NULL, NULL) && engine->setSettings(instance, json) != 0)
    g_printerr("Lumadermix: ignoring unreadable settings in %s\n", path);
  g_free(json);
  g_free(path);
}

static void keepSettings(const Engine* engine, void* instance) {
  char json[SETTINGS_SIZE];
  engine->getSettings(instance, json, sizeof json);
  gchar* path = settingsPath();
  GError* error = NULL;
  /* Written to a temporary file and renamed: a failed write keeps the previous settings. */
  if (!g_file_set_contents(path, json, -1, &error)) {
    g_printerr("Lumadermix: cannot keep the settings in %s: %s\n", path, error->message);
    g_error_free(error);
  }
  g_free(path);
}

/* ---------------------------------------------------------------------------------------------
 * 3. Pixels
 * ------------------------------------------------------------------------------------------- */

/* The layer as R'G'B'A floats, the values the engine sees in an image file. 8-bit layers are
 * read as bytes and divided here, so the engine gets exactly byte / 255 as from a file. */
static float* readLayer(gint32 layer, gint width, gint height) {
  const gsize pixels = (gsize)width * height;
  float* rgba = g_try_malloc(pixels * 4 * sizeof(float));
  if (!rgba) return NULL;
  GeglBuffer* buffer = gimp_drawable_get_buffer(layer);
  const gboolean eightBit = babl_format_get_bytes_per_pixel(gimp_drawable_get_format(layer)) ==
                            babl_format_get_n_components(gimp_drawable_get_format(layer));
  if (eightBit) {
    /* Bytes at the end of the float array, expanded from the front: no second buffer. */
    guchar* bytes = (guchar*)(rgba + pixels * 3);
    gegl_buffer_get(buffer, GEGL_RECTANGLE(0, 0, width, height), 1.0, babl_format("R'G'B'A u8"), bytes,
                    GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    for (gsize i = 0; i < pixels * 4; ++i) rgba[i] = bytes[i] / 255.0f;
  } else {
    gegl_buffer_get(buffer, GEGL_RECTANGLE(0, 0, width, height), 1.0, babl_format("R'G'B'A float"), rgba,
                    GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  }
  g_object_unref(buffer);
  return rgba;
}

/* The coverage (the output's alpha) as mask bytes, rounded half up. A layer mask is an opacity,
 * so the bytes go in as linear values: 128 hides half of the pixel. */
static void writeMask(gint32 mask, const float* rgba, gint width, gint height) {
  const gsize pixels = (gsize)width * height;
  guchar* bytes = g_malloc(pixels);
  for (gsize p = 0; p < pixels; ++p) {
    const float v = rgba[p * 4 + 3] * 255.0f + 0.5f;
    bytes[p] = v >= 255.0f ? 255 : v > 0.0f ? (guchar)v : 0;
  }
  GeglBuffer* buffer = gimp_drawable_get_buffer(mask);
  gegl_buffer_set(buffer, GEGL_RECTANGLE(0, 0, width, height), 0, babl_format("Y u8"), bytes, GEGL_AUTO_ROWSTRIDE);
  gegl_buffer_flush(buffer);
  g_object_unref(buffer);
  g_free(bytes);
  gimp_drawable_update(mask, 0, 0, width, height);
}

static void passIccProfile(const Engine* engine, void* instance, gint32 image) {
  GimpColorProfile* profile = gimp_image_get_color_profile(image);
  if (!profile) return;
  gsize length = 0;
  const guint8* data = gimp_color_profile_get_icc_profile(profile, &length);
  if (data && length > 0 && length < G_MAXINT) engine->setIcc(instance, data, (int)length);
  g_object_unref(profile);
}

static void showProgress(void* context, float percent) {
  (void)context;
  gimp_progress_update(percent / 100.0);
}

/* ---------------------------------------------------------------------------------------------
 * 4. The procedure
 * ------------------------------------------------------------------------------------------- */

static void query(void) {
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, "run-mode",
       "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1), RUN-WITH-LAST-VALS (2) }"},
      {GIMP_PDB_IMAGE, "image", "Input image"},
      {GIMP_PDB_DRAWABLE, "drawable", "The layer to mask"},
      {GIMP_PDB_STRING, "settings",
       "Engine settings as JSON, e.g. {\"Alpha1\":1.0,\"Scale\":0,\"SkinType\":2}; empty for the kept settings"},
  };
  gimp_install_procedure(PROCEDURE, "Skin mask of a portrait as a layer mask",
                         "Finds the skin of the people in the layer with the Lumadermix networks and adds the "
                         "skin mask to the layer as a new layer mask. The layer's colours stay as they are.",
                         "Lumadermix", "Lumadermix", "2026", "_Skin Mask...", "RGB*", GIMP_PLUGIN, G_N_ELEMENTS(args),
                         0, args, NULL);
  gimp_plugin_menu_register(PROCEDURE, "<Image>/Filters/Lumadermix");
}

/* Runs the engine on the layer and adds the mask; NULL on success, else the message. The
 * status is GIMP_PDB_CANCEL when the user closed the editor without applying. */
static gchar* maskLayer(GimpRunMode mode, gint32 image, gint32 layer, const gchar* settings,
                        GimpPDBStatusType* status) {
  if (!gimp_item_is_layer(layer) || gimp_item_is_layer_mask(layer)) return g_strdup("Choose a layer to mask.");
  if (!gimp_drawable_is_rgb(layer)) return g_strdup("Lumadermix Skin Mask works on RGB layers.");
  /* A mask the user made is theirs: it is never replaced. */
  if (gimp_layer_get_mask(layer) != -1)
    return g_strdup("The layer already has a layer mask. Apply or delete it, then run Skin Mask again.");
  const gint width = gimp_drawable_width(layer), height = gimp_drawable_height(layer);
  if (width <= 0 || height <= 0) return g_strdup("The layer is empty.");

  Engine engine;
  gchar* error = NULL;
  if (!loadEngine(&engine, &error)) return error;
  void* instance = engine.create();
  if (!instance) {
    dlclose(engine.module);
    return g_strdup("The Lumadermix networks could not be loaded (see the console for details).");
  }
  applyKeptSettings(&engine, instance);
  if (settings && *settings && engine.setSettings(instance, settings) != 0)
    error = g_strdup_printf(
        "Settings not accepted: %s (a JSON object; \"SkinType\" 0 to 3, \"Scale\" 0 to 3, "
        "\"Alpha1\" 0 to 2)",
        settings);

  float* rgba = error ? NULL : readLayer(layer, width, height);
  if (!error && !rgba) error = g_strdup("Not enough memory for the layer.");

  if (!error && mode == GIMP_RUN_INTERACTIVE) {
    passIccProfile(&engine, instance, image);
    const int shown = engine.show(instance, rgba, (unsigned)width, (unsigned)height);
    if (shown == 24)
      *status = GIMP_PDB_CANCEL;
    else if (shown == 23)
      error = g_strdup("The Lumadermix editor could not open (no display or no OpenGL 3.3).");
    else if (shown != 1)
      error = g_strdup_printf("The Lumadermix editor failed (code %d).", shown);
    else
      keepSettings(&engine, instance);
  }

  if (!error && *status == GIMP_PDB_SUCCESS) {
    gimp_progress_init("Lumadermix Skin Mask");
    const int processed = engine.process(instance, rgba, (unsigned)width, (unsigned)height, showProgress);
    gimp_progress_end();
    if (processed != 0) {
      error = g_strdup_printf("Lumadermix could not make the mask (code %d).", processed);
    } else {
      gimp_image_undo_group_start(image);
      const gint32 mask = gimp_layer_create_mask(layer, GIMP_ADD_MASK_WHITE);
      if (mask == -1 || !gimp_layer_add_mask(layer, mask)) {
        error = g_strdup("GIMP refused the new layer mask.");
      } else {
        writeMask(mask, rgba, width, height);
      }
      gimp_image_undo_group_end(image);
    }
  }
  g_free(rgba);
  engine.clear(instance);
  dlclose(engine.module);
  return error;
}

static void run(const gchar* name, gint nparams, const GimpParam* params, gint* nreturn, GimpParam** returns) {
  static GimpParam values[2];
  (void)name;
  *nreturn = 1;
  *returns = values;
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_SUCCESS;

  if (nparams < 3) {
    values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
    return;
  }
  gegl_init(NULL, NULL);
  const GimpRunMode mode = (GimpRunMode)params[0].data.d_int32;
  const gchar* settings = nparams > 3 ? params[3].data.d_string : NULL;
  GimpPDBStatusType status = GIMP_PDB_SUCCESS;
  gchar* error = maskLayer(mode, params[1].data.d_image, params[2].data.d_drawable, settings, &status);
  if (error) {
    status = GIMP_PDB_EXECUTION_ERROR;
    *nreturn = 2;
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = error; /* kept until the plug-in exits */
    if (mode == GIMP_RUN_INTERACTIVE)
      gimp_message(error);
    else
      g_printerr("Lumadermix Skin Mask: %s\n", error);
  }
  values[0].data.d_status = status;
  if (mode == GIMP_RUN_INTERACTIVE && status == GIMP_PDB_SUCCESS) gimp_displays_flush();
}
