"""Makes PyGObject's wrapper classes before GStreamer's threads can.

PyGObject makes the Python class of a GI type (Gst.Buffer, Gst.Sample,
Gst.MapInfo, the enum Gst.FlowReturn, ...) the first time anything needs it,
on whichever thread that is, and without a lock
(gi/module.py IntrospectionModule.__getattr__). A GStreamer program's
callbacks run on its streaming threads; two of them (the audio and the video
appsink, say) that meet a type for the first time at about the same moment
both make a class for it, and the interpreter may switch between them halfway:

  - a struct class (gi/types.py StructMeta) sets up its methods only while
    no class is registered for the type. The later thread finds the earlier
    one's class registered by then, skips its own methods, and then registers
    its empty class over it: from then on every Gst.Buffer of the process
    has no map() and no has_flags().
  - an enum class is registered before its values are set: the other thread
    takes it without them (Gst.FlowReturn has no OK).
  - two classes of one type: an object of one is refused where the other is
    expected ("Expected Gst.MapInfo, but got gi.repository.Gst.MapInfo").

The Debian GStreamer bindings here are the typelibs alone (no gst-python
overrides, which would make some of these classes at import): every Gst class
is made lazily. resolve_all() makes every class of the loaded namespaces on
the calling thread; a program calls it on its main thread once it has
imported what it uses and before it starts a pipeline or a thread.
"""
import importlib
import warnings

import gi


def resolve_all():
    """Makes the wrapper of every name of every loaded GI namespace now."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the deprecated aliases among GLib's names
        for namespace in gi.Repository.get_default().get_loaded_namespaces():
            module = importlib.import_module("gi.repository." + namespace)
            for name in dir(module):
                try:
                    getattr(module, name)
                except Exception:  # a name this binding cannot wrap: no thread can use it either
                    pass
