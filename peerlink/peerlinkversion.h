// The version text of the peerlink program.
#ifndef PEERLINK_PEERLINKVERSION_H
#define PEERLINK_PEERLINKVERSION_H

#define PEERLINK_VERSION "0.0.5 [rev.735]"

#endif
