// __MIREL__ page global (filled in with the webview backend).
