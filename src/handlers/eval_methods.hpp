// Script evaluation in the page of a window: win.eval (one completion value) and
// win.evalAsync (the code awaited by the webview), through the context's PageEvaluator.
#pragma once
