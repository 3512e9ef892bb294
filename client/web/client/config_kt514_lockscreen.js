// Settings of the maker's desk phone platform. This client runs on no such
// device: the script adds no tabs.
var velmora = velmora || {};
velmora.deskphone = velmora.deskphone || { tabs: [] };
