// Sample engine entry (the protocol client comes with the bridge).
'use strict';
