"""trellhost: host TrellExternal from Python (standard library only). The same codec and the same
names as the C++ SDK (trell::Host -> trellhost.Host, OnLoadEvent -> on_load_event, ...)."""

from .codec import LAYOUTS, decode, encode, notification_type, scan
from .frames import (CAPABILITIES, PROTOCOL_VERSION, AddressChanged, BrowserCreated, CallMode, Connected,
                     CookieResult, LoadEvent, LoadingState, MessageOrigins, Navigation, PageCall, PageMessage,
                     PopupRequested, SchemeRequest, ScriptResult, TitleChanged)
from .host import (Answer, AnswerStatus, ConnectError, ConnectStatus, Host, Restored, instance_lock_holder,
                   parse_resource_request)
from .pictures import Picture

__all__ = [
    "CAPABILITIES", "PROTOCOL_VERSION", "AddressChanged", "Answer", "AnswerStatus", "BrowserCreated", "CallMode", "ConnectError", "Connected", "ConnectStatus", "CookieResult",
    "Host", "LAYOUTS", "LoadEvent", "LoadingState", "MessageOrigins", "Navigation", "PageCall", "PageMessage",
    "Picture", "PopupRequested", "Restored", "SchemeRequest", "ScriptResult", "TitleChanged", "decode", "encode", "instance_lock_holder", "notification_type", "parse_resource_request", "scan",
]
