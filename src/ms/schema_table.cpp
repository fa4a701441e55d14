// The built-in MeasurementSet table descriptions: the main table "MS" and
// its 17 subtables, each in a complete set (every column the MeasurementSet
// definition 2.0 names for the table) and a required set (the columns every
// table of that kind carries).
//
// Each description is the JSON text of a table-description dict, written
// without whitespace.  Every column is written here once, as its JSON member
// followed by a comma, in a macro per table and set of columns; a required
// description is "{", its required columns and the closing members, and a
// complete one puts the added columns between the two.  The string literals
// join at compile time, so each text is one constant.  The main table's
// FLAG_CATEGORY differs between the sets (the complete set gives it the
// CATEGORY keyword) and is therefore written twice.
#include "ms/schema.h"

namespace qv::ms {

namespace {

// The members that close every description; only the main table has table
// keywords.
#define QV_MS_END R"j("_define_hypercolumn_":{},"_keywords_":{},"_private_keywords_":{}})j"
// Differs from QV_MS_END only in the MS_VERSION table keyword. create_ms puts the subtable
// references itself but not the version, so a new main table gets MS_VERSION from this text. The
// last two braces close the empty private keywords and then the whole description. The raw
// literals need their j delimiter: a column comment such as "Antenna type (e.g. SPACE-BASED)"
// contains a closing parenthesis followed by a quote, which would end a raw literal without a
// delimiter.
#define QV_MS_MAIN_END \
  R"j("_define_hypercolumn_":{},"_keywords_":{"MS_VERSION":2.0},"_private_keywords_":{}})j"

// ---- ANTENNA
#define QV_MS_ANTENNA_REQUIRED \
  R"j("OFFSET":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":5,"maxlen":0,"comment":"Axes offset of mount to FEED REFERENCE point","ndim":1,"shape":[3],"_c_order":true,"keywords":{"QuantumUnits":["m","m","m"],"MEASINFO":{"type":"position","Ref":"ITRF"}}},)j" \
  R"j("POSITION":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":5,"maxlen":0,"comment":"Antenna X,Y,Z phase reference position","ndim":1,"shape":[3],"_c_order":true,"keywords":{"QuantumUnits":["m","m","m"],"MEASINFO":{"type":"position","Ref":"ITRF"}}},)j" \
  R"j("TYPE":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Antenna type (e.g. SPACE-BASED)","keywords":{}},)j" \
  R"j("DISH_DIAMETER":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Physical diameter of dish","keywords":{"QuantumUnits":["m"]}},)j" \
  R"j("FLAG_ROW":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for this row","keywords":{}},)j" \
  R"j("MOUNT":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Mount type e.g. alt-az, equatorial, etc.","keywords":{}},)j" \
  R"j("NAME":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Antenna name, e.g. VLA22, CA03","keywords":{}},)j" \
  R"j("STATION":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Station (antenna pad) name","keywords":{}},)j"
// Every member keeps its trailing comma, because another member or the closing part always
// follows. Each line but the last needs its backslash as the final character, and a line comment
// cannot be put between the members: the continuation would draw the following lines into it.
// MEAN_ORBIT is an array column given with ndim -1 and no shape, as are the other array columns in
// the ADDED macros of this table of texts.
#define QV_MS_ANTENNA_ADDED \
  R"j("MEAN_ORBIT":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Mean Keplerian elements","ndim":-1,"_c_order":true,"keywords":{}},)j" \
  R"j("ORBIT_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Orbit id","keywords":{}},)j" \
  R"j("PHASED_ARRAY_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Phased array id","keywords":{}},)j"
// The text expands to an opening brace, eight column members from OFFSET to STATION, and the three
// closing members. create_ms and create_subtable ask for this set, so a new ANTENNA table has just
// these columns. The fixed-shape columns carry option 5 together with a shape, here [3] for OFFSET
// and POSITION; the columns without a shape carry option 0. A change to one of the two fields has
// to keep that pairing.
constexpr char kAntennaRequired[] = "{" QV_MS_ANTENNA_REQUIRED QV_MS_END;
// The three added columns follow the eight required ones, eleven in all, so both texts begin with
// the same columns in the same order. The compiler joins the literals but does not check that the
// result is JSON: a lost comma or brace shows up only at run time, as the TableDesc error of
// schema_desc when this row is asked for.
constexpr char kAntennaComplete[] = "{" QV_MS_ANTENNA_REQUIRED QV_MS_ANTENNA_ADDED QV_MS_END;

// ---- DATA_DESCRIPTION
#define QV_MS_DATA_DESCRIPTION_REQUIRED \
  R"j("FLAG_ROW":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag this row","keywords":{}},)j" \
  R"j("POLARIZATION_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Pointer to polarization table","keywords":{}},)j" \
  R"j("SPECTRAL_WINDOW_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Pointer to spectralwindow table","keywords":{}},)j"
// A column belongs in exactly one of the two macros. Moving LAG_ID to the required macro would
// leave the complete set with the same four columns, but every DATA_DESCRIPTION table written by
// create_ms or create_subtable would then gain it, because they use the required text.
#define QV_MS_DATA_DESCRIPTION_ADDED \
  R"j("LAG_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The lag index","keywords":{}},)j"
// Three columns, and the link between the main table and the setup tables: the main table's
// DATA_DESC_ID is an index into this table, and a row here points on to a SPECTRAL_WINDOW row and
// a POLARIZATION row. Dropping either pointer column would leave data rows without a way to their
// frequencies or correlation types.
constexpr char kDataDescriptionRequired[] = "{" QV_MS_DATA_DESCRIPTION_REQUIRED QV_MS_END;
// Four columns, with LAG_ID last. It is reached through schema_desc with complete set to true;
// required_ms_desc always takes the shorter text.
constexpr char kDataDescriptionComplete[] = "{" QV_MS_DATA_DESCRIPTION_REQUIRED QV_MS_DATA_DESCRIPTION_ADDED QV_MS_END;

// ---- DOPPLER
#define QV_MS_DOPPLER_COLUMNS \
  R"j("DOPPLER_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Doppler tracking id, used in SPECTRAL_WINDOW table","keywords":{}},)j" \
  R"j("SOURCE_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Pointer to SOURCE table","keywords":{}},)j" \
  R"j("TRANSITION_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Pointer to list of transitions in SOURCE table","keywords":{}},)j" \
  R"j("VELDEF":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Velocity Definition for Doppler shift","keywords":{"QuantumUnits":["m/s"],"MEASINFO":{"type":"doppler","Ref":"RADIO"}}},)j"
// Both sets: the definition names no further columns.
constexpr char kDoppler[] = "{" QV_MS_DOPPLER_COLUMNS QV_MS_END;

// ---- FEED
#define QV_MS_FEED_REQUIRED \
  R"j("POSITION":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":5,"maxlen":0,"comment":"Position of feed relative to feed reference position","ndim":1,"shape":[3],"_c_order":true,"keywords":{"QuantumUnits":["m","m","m"],"MEASINFO":{"type":"position","Ref":"ITRF"}}},)j" \
  R"j("BEAM_OFFSET":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Beam position offset (on sky but in antenna reference frame)","ndim":2,"_c_order":true,"keywords":{"QuantumUnits":["rad","rad"],"MEASINFO":{"type":"direction","Ref":"J2000"}}},)j" \
  R"j("POLARIZATION_TYPE":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Type of polarization to which a given RECEPTOR responds","ndim":1,"_c_order":true,"keywords":{}},)j" \
  R"j("POL_RESPONSE":{"valueType":"complex","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"D-matrix i.e. leakage between two receptors","ndim":2,"_c_order":true,"keywords":{}},)j" \
  R"j("RECEPTOR_ANGLE":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The reference angle for polarization","ndim":1,"_c_order":true,"keywords":{"QuantumUnits":["rad"]}},)j" \
  R"j("ANTENNA_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"ID of antenna in this array","keywords":{}},)j" \
  R"j("BEAM_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Id for BEAM model","keywords":{}},)j" \
  R"j("FEED_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Feed id","keywords":{}},)j" \
  R"j("INTERVAL":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Interval for which this set of parameters is accurate","keywords":{"QuantumUnits":["s"]}},)j" \
  R"j("NUM_RECEPTORS":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Number of receptors on this feed (probably 1 or 2)","keywords":{}},)j" \
  R"j("SPECTRAL_WINDOW_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"ID for this spectral window setup","keywords":{}},)j" \
  R"j("TIME":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Midpoint of time for which this set of parameters is accurate","keywords":{"QuantumUnits":["s"],"MEASINFO":{"type":"epoch","Ref":"UTC"}}},)j"
// A name must not occur in both the REQUIRED and the ADDED macro of a table, since the complete
// text would then hold two JSON members of the same name, and nothing at compile time would
// notice. Both columns here are scalars: they have neither ndim nor _c_order, which in these texts
// appear only on array columns.
#define QV_MS_FEED_ADDED \
  R"j("FOCUS_LENGTH":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Focus length","keywords":{"QuantumUnits":["m"]}},)j" \
  R"j("PHASED_FEED_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Index to phased array sub-table","keywords":{}},)j"
// Twelve columns. Apart from POSITION, the array columns give ndim but no shape, because their
// size follows NUM_RECEPTORS and so can differ from row to row: with two receptors
// POLARIZATION_TYPE and RECEPTOR_ANGLE hold two values each, and POL_RESPONSE is a 2 by 2 matrix.
// Giving them a fixed shape would shut out feeds with another number of receptors.
constexpr char kFeedRequired[] = "{" QV_MS_FEED_REQUIRED QV_MS_END;
// Fourteen columns: the twelve required ones, then FOCUS_LENGTH and PHASED_FEED_ID. The closing
// macro must stay last, because it is the only piece that ends without a comma and it carries the
// brace that matches the opening one.
constexpr char kFeedComplete[] = "{" QV_MS_FEED_REQUIRED QV_MS_FEED_ADDED QV_MS_END;

// ---- FIELD
#define QV_MS_FIELD_REQUIRED \
  R"j("DELAY_DIR":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Direction of delay center (e.g. RA, DEC) as polynomial in time","ndim":2,"_c_order":true,"keywords":{"QuantumUnits":["rad","rad"],"MEASINFO":{"type":"direction","Ref":"J2000"}}},)j" \
  R"j("PHASE_DIR":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Direction of phase center (e.g. RA, DEC)","ndim":2,"_c_order":true,"keywords":{"QuantumUnits":["rad","rad"],"MEASINFO":{"type":"direction","Ref":"J2000"}}},)j" \
  R"j("REFERENCE_DIR":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Direction of reference center (e.g. RA, DEC) as polynomial in time","ndim":2,"_c_order":true,"keywords":{"QuantumUnits":["rad","rad"],"MEASINFO":{"type":"direction","Ref":"J2000"}}},)j" \
  R"j("CODE":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Special characteristics of field, e.g. Bandpass calibrator","keywords":{}},)j" \
  R"j("FLAG_ROW":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Row Flag","keywords":{}},)j" \
  R"j("NAME":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Name of this field","keywords":{}},)j" \
  R"j("NUM_POLY":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Polynomial order of _DIR columns","keywords":{}},)j" \
  R"j("SOURCE_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Source id","keywords":{}},)j" \
  R"j("TIME":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Time origin for direction and rate","keywords":{"QuantumUnits":["s"],"MEASINFO":{"type":"epoch","Ref":"UTC"}}},)j"
// Even a single added column has its own macro, so that the complete text can be put together in
// the same way as for the other tables: required part, added part, closing part. The trailing
// comma is needed here too, since the closing members come straight after it.
#define QV_MS_FIELD_ADDED \
  R"j("EPHEMERIS_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Ephemeris id, pointer to EPHEMERIS table","keywords":{}},)j"
// Nine columns. The three direction columns are two-dimensional without a fixed shape, as each
// cell holds a polynomial in time whose order is in NUM_POLY and whose origin is in TIME. With
// NUM_POLY 0 a cell holds one pair of angles; with 1 it holds two pairs, the second being the
// rate. The two entries of QuantumUnits belong to the two angles of a pair, not to the terms of
// the polynomial.
constexpr char kFieldRequired[] = "{" QV_MS_FIELD_REQUIRED QV_MS_END;
// Ten columns, EPHEMERIS_ID being the one beyond the required set. Its comment points to an
// EPHEMERIS table, which has no row in SCHEMAS, so schema_desc answers MissingDescriptor for that
// name.
constexpr char kFieldComplete[] = "{" QV_MS_FIELD_REQUIRED QV_MS_FIELD_ADDED QV_MS_END;

// ---- FLAG_CMD
#define QV_MS_FLAG_CMD_COLUMNS \
  R"j("APPLIED":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"True if flag has been applied to main table","keywords":{}},)j" \
  R"j("COMMAND":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flagging command","keywords":{}},)j" \
  R"j("INTERVAL":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Time interval for which this flag is valid","keywords":{"QuantumUnits":["s"]}},)j" \
  R"j("LEVEL":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag level - revision level","keywords":{}},)j" \
  R"j("REASON":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag reason","keywords":{}},)j" \
  R"j("SEVERITY":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Severity code (0-10)","keywords":{}},)j" \
  R"j("TIME":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Midpoint of interval for which this flag is valid","keywords":{"QuantumUnits":["s"],"MEASINFO":{"type":"epoch","Ref":"UTC"}}},)j" \
  R"j("TYPE":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Type of flag (FLAG or UNFLAG)","keywords":{}},)j"
// Both sets: the definition names no further columns.
constexpr char kFlagCmd[] = "{" QV_MS_FLAG_CMD_COLUMNS QV_MS_END;

// ---- FREQ_OFFSET
#define QV_MS_FREQ_OFFSET_COLUMNS \
  R"j("ANTENNA1":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Antenna 1","keywords":{}},)j" \
  R"j("ANTENNA2":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Antenna 2","keywords":{}},)j" \
  R"j("FEED_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Feed id","keywords":{}},)j" \
  R"j("INTERVAL":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Time interval","keywords":{"QuantumUnits":["s"]}},)j" \
  R"j("OFFSET":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Frequency offset - to be added to the frequency axis","keywords":{"QuantumUnits":["Hz"]}},)j" \
  R"j("SPECTRAL_WINDOW_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Spectral window id","keywords":{}},)j" \
  R"j("TIME":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Midpoint of interval","keywords":{"QuantumUnits":["s"],"MEASINFO":{"type":"epoch","Ref":"UTC"}}},)j"
// Both sets: the definition names no further columns.
constexpr char kFreqOffset[] = "{" QV_MS_FREQ_OFFSET_COLUMNS QV_MS_END;

// ---- HISTORY
#define QV_MS_HISTORY_COLUMNS \
  R"j("APP_PARAMS":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Application parameters","ndim":1,"_c_order":true,"keywords":{}},)j" \
  R"j("CLI_COMMAND":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"CLI command sequence","ndim":1,"_c_order":true,"keywords":{}},)j" \
  R"j("APPLICATION":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Application name","keywords":{}},)j" \
  R"j("MESSAGE":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Log message","keywords":{}},)j" \
  R"j("OBJECT_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Originating ObjectID","keywords":{}},)j" \
  R"j("OBSERVATION_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Observation id (index in OBSERVATION table)","keywords":{}},)j" \
  R"j("ORIGIN":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"(Source code) origin from which message originated","keywords":{}},)j" \
  R"j("PRIORITY":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Message priority","keywords":{}},)j" \
  R"j("TIME":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Timestamp of message","keywords":{"QuantumUnits":["s"],"MEASINFO":{"type":"epoch","Ref":"UTC"}}},)j"
// Both sets: the definition names no further columns.
constexpr char kHistory[] = "{" QV_MS_HISTORY_COLUMNS QV_MS_END;

// ---- MS
#define QV_MS_MAIN_HEAD \
  R"j("UVW":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":5,"maxlen":0,"comment":"Vector with uvw coordinates (in meters)","ndim":1,"shape":[3],"_c_order":true,"keywords":{"QuantumUnits":["m","m","m"],"MEASINFO":{"type":"uvw","Ref":"ITRF"}}},)j" \
  R"j("FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The data flags, array of bools with same shape as data","ndim":2,"_c_order":true,"keywords":{}},)j"
// The eighteen columns after FLAG_CATEGORY, shared by both main descriptions. The macro is
// separate from the head only because FLAG_CATEGORY, which differs between the sets, stands
// between them. TIME and TIME_CENTROID are Modified Julian Dates counted in seconds, as their unit
// says, whereas the epochs of the measures layer are in days: a TIME of 4320000000 s is 4320000000
// / 86400 = MJD 50000.
#define QV_MS_MAIN_REST \
  R"j("WEIGHT":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Weight for each polarization spectrum","ndim":1,"_c_order":true,"keywords":{}},)j" \
  R"j("SIGMA":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Estimated rms noise for channel with unity bandpass response","ndim":1,"_c_order":true,"keywords":{}},)j" \
  R"j("ANTENNA1":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"ID of first antenna in interferometer","keywords":{}},)j" \
  R"j("ANTENNA2":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"ID of second antenna in interferometer","keywords":{}},)j" \
  R"j("ARRAY_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"ID of array or subarray","keywords":{}},)j" \
  R"j("DATA_DESC_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The data description table index","keywords":{}},)j" \
  R"j("EXPOSURE":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The effective integration time","keywords":{"QuantumUnits":["s"]}},)j" \
  R"j("FEED1":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The feed index for ANTENNA1","keywords":{}},)j" \
  R"j("FEED2":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The feed index for ANTENNA2","keywords":{}},)j" \
  R"j("FIELD_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Unique id for this pointing","keywords":{}},)j" \
  R"j("FLAG_ROW":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Row flag - flag all data in this row if True","keywords":{}},)j" \
  R"j("INTERVAL":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The sampling interval","keywords":{"QuantumUnits":["s"]}},)j" \
  R"j("OBSERVATION_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"ID for this observation, index in OBSERVATION table","keywords":{}},)j" \
  R"j("PROCESSOR_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Id for backend processor, index in PROCESSOR table","keywords":{}},)j" \
  R"j("SCAN_NUMBER":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Sequential scan number from on-line system","keywords":{}},)j" \
  R"j("STATE_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"ID for this observing state","keywords":{}},)j" \
  R"j("TIME":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Modified Julian Day","keywords":{"QuantumUnits":["s"],"MEASINFO":{"type":"epoch","Ref":"UTC"}}},)j" \
  R"j("TIME_CENTROID":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Modified Julian Day","keywords":{"QuantumUnits":["s"],"MEASINFO":{"type":"epoch","Ref":"UTC"}}},)j"
// Eighteen columns found only in the complete set, among them DATA, CORRECTED_DATA, MODEL_DATA and
// FLOAT_DATA. A MeasurementSet made by create_ms without a caller's description therefore has no
// visibility column; the caller supplies one, and merge_columns appends it after the required
// columns because no column of that name exists yet. The names run alphabetically except for
// CORRECTED_WEIGHT_SPECTRUM, which stands at the end, so look there before adding a column that
// seems to be absent.
#define QV_MS_MAIN_ADDED \
  R"j("ANTENNA3":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"ID of third antenna in interferometer","keywords":{}},)j" \
  R"j("BASELINE_REF":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Reference antenna for this baseline, True for ANTENNA1","keywords":{}},)j" \
  R"j("CORRECTED_DATA":{"valueType":"complex","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The corrected data column","ndim":-1,"_c_order":true,"keywords":{}},)j" \
  R"j("DATA":{"valueType":"complex","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The data column","ndim":-1,"_c_order":true,"keywords":{}},)j" \
  R"j("FEED3":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The feed index for ANTENNA3","keywords":{}},)j" \
  R"j("FLOAT_DATA":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Floating point data - for single dish","ndim":-1,"_c_order":true,"keywords":{}},)j" \
  R"j("IMAGING_WEIGHT":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Weight set by imaging task (e.g. uniform weighting)","ndim":-1,"_c_order":true,"keywords":{}},)j" \
  R"j("LAG_DATA":{"valueType":"complex","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The lag data column","ndim":-1,"_c_order":true,"keywords":{}},)j" \
  R"j("MODEL_DATA":{"valueType":"complex","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The model data column","ndim":-1,"_c_order":true,"keywords":{}},)j" \
  R"j("PHASE_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Id for phase switching","keywords":{}},)j" \
  R"j("PULSAR_BIN":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Pulsar pulse-phase bin for this DATA","keywords":{}},)j" \
  R"j("PULSAR_GATE_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"ID for this gate, index into PULSAR_GATE table","keywords":{}},)j" \
  R"j("SIGMA_SPECTRUM":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Estimated rms noise for each data point","ndim":-1,"_c_order":true,"keywords":{}},)j" \
  R"j("TIME_EXTRA_PREC":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Extended precision for time","keywords":{"QuantumUnits":["s"]}},)j" \
  R"j("UVW2":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"uv coordinates for second pair of triple correlation","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["m","m","m"],"MEASINFO":{"type":"uvw","Ref":"ITRF"}}},)j" \
  R"j("VIDEO_POINT":{"valueType":"complex","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"zero frequency point, needed for transform to lag","ndim":-1,"_c_order":true,"keywords":{}},)j" \
  R"j("WEIGHT_SPECTRUM":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Weight for each data point","ndim":-1,"_c_order":true,"keywords":{}},)j" \
  R"j("CORRECTED_WEIGHT_SPECTRUM":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Weight for each corrected data point","ndim":-1,"_c_order":true,"keywords":{}},)j"
// Twenty-one columns: two from the head, FLAG_CATEGORY, and eighteen from the rest. create_ms
// starts from this text and lets the caller's columns replace those of the same name in place, so
// a caller's FLAG_CATEGORY, for example, stays third. It has ndim 3 where FLAG has 2, the extra
// axis being the flag category. The closing macro must be the main table's own; with the common
// one the text would still parse, but new MeasurementSets would lack MS_VERSION.
constexpr char kMainRequired[] = "{" QV_MS_MAIN_HEAD \
  R"j("FLAG_CATEGORY":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The flag category, NUM_CAT flags for each datum","ndim":3,"_c_order":true,"keywords":{}},)j" \
  QV_MS_MAIN_REST QV_MS_MAIN_END;
// Thirty-nine columns: the twenty-one names of the required text, then the eighteen added ones.
// Here FLAG_CATEGORY has the keyword CATEGORY with an empty list. As the column is spelled out in
// both texts, any other change to it, such as to its type or comment, has to be made in both
// places, or the two sets drift apart without a compile error.
constexpr char kMainComplete[] = "{" QV_MS_MAIN_HEAD \
  R"j("FLAG_CATEGORY":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The flag category, NUM_CAT flags for each datum","ndim":3,"_c_order":true,"keywords":{"CATEGORY":[]}},)j" \
  QV_MS_MAIN_REST QV_MS_MAIN_ADDED QV_MS_MAIN_END;

// ---- OBSERVATION
#define QV_MS_OBSERVATION_COLUMNS \
  R"j("TIME_RANGE":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":5,"maxlen":0,"comment":"Start and end of observation","ndim":1,"shape":[2],"_c_order":true,"keywords":{"QuantumUnits":["s"],"MEASINFO":{"type":"epoch","Ref":"UTC"}}},)j" \
  R"j("LOG":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Observing log","ndim":1,"_c_order":true,"keywords":{}},)j" \
  R"j("SCHEDULE":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Observing schedule","ndim":1,"_c_order":true,"keywords":{}},)j" \
  R"j("FLAG_ROW":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Row flag","keywords":{}},)j" \
  R"j("OBSERVER":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Name of observer(s)","keywords":{}},)j" \
  R"j("PROJECT":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Project identification string","keywords":{}},)j" \
  R"j("RELEASE_DATE":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Release date when data becomes public","keywords":{"QuantumUnits":["s"],"MEASINFO":{"type":"epoch","Ref":"UTC"}}},)j" \
  R"j("SCHEDULE_TYPE":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Observing schedule type","keywords":{}},)j" \
  R"j("TELESCOPE_NAME":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Telescope Name (e.g. WSRT, VLBA)","keywords":{}},)j"
// Both sets: the definition names no further columns.
constexpr char kObservation[] = "{" QV_MS_OBSERVATION_COLUMNS QV_MS_END;

// ---- POINTING
#define QV_MS_POINTING_REQUIRED \
  R"j("DIRECTION":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Antenna pointing direction as polynomial in time","ndim":2,"_c_order":true,"keywords":{"QuantumUnits":["rad","rad"],"MEASINFO":{"type":"direction","Ref":"J2000"}}},)j" \
  R"j("ANTENNA_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Antenna Id","keywords":{}},)j" \
  R"j("INTERVAL":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Time interval","keywords":{"QuantumUnits":["s"]}},)j" \
  R"j("NAME":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Pointing position name","keywords":{}},)j" \
  R"j("NUM_POLY":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Series order","keywords":{}},)j" \
  R"j("TARGET":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Target direction as polynomial in time","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["rad","rad"],"MEASINFO":{"type":"direction","Ref":"J2000"}}},)j" \
  R"j("TIME":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Time interval midpoint","keywords":{"QuantumUnits":["s"],"MEASINFO":{"type":"epoch","Ref":"UTC"}}},)j" \
  R"j("TIME_ORIGIN":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Time origin for direction","keywords":{"QuantumUnits":["s"],"MEASINFO":{"type":"epoch","Ref":"UTC"}}},)j" \
  R"j("TRACKING":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Tracking flag - True if on position","keywords":{}},)j"
// The three array columns here, ENCODER, POINTING_OFFSET and SOURCE_OFFSET, give two units in rad
// and a J2000 direction reference, like DIRECTION and TARGET in the required macro. They have ndim
// -1 where DIRECTION has 2. Unlike the measured columns, the flags and the model id have empty
// keywords, but the keywords member itself is still written, as it is for every column in these
// texts.
#define QV_MS_POINTING_ADDED \
  R"j("ENCODER":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Encoder values","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["rad","rad"],"MEASINFO":{"type":"direction","Ref":"J2000"}}},)j" \
  R"j("ON_SOURCE":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"On source flag","keywords":{}},)j" \
  R"j("OVER_THE_TOP":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Over the top flag","keywords":{}},)j" \
  R"j("POINTING_MODEL_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Pointing model id","keywords":{}},)j" \
  R"j("POINTING_OFFSET":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"A priori pointing correction applied by the telescope","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["rad","rad"],"MEASINFO":{"type":"direction","Ref":"J2000"}}},)j" \
  R"j("SOURCE_OFFSET":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Offset from source position","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["rad","rad"],"MEASINFO":{"type":"direction","Ref":"J2000"}}},)j"
// Nine columns. DIRECTION and TARGET are polynomials in time, with the order in NUM_POLY and the
// origin in TIME_ORIGIN, while TIME is the midpoint of the interval the row covers; the two times
// are separate columns and need not be equal. TARGET is the one required array column in these
// descriptions with ndim -1, so code that relies on a known number of axes for required columns
// must allow for it.
constexpr char kPointingRequired[] = "{" QV_MS_POINTING_REQUIRED QV_MS_END;
// Fifteen columns: nine required, then six added. The order of the macros is the order of the
// members in the JSON text, so swapping them would keep the same columns but give the complete and
// the required set different beginnings.
constexpr char kPointingComplete[] = "{" QV_MS_POINTING_REQUIRED QV_MS_POINTING_ADDED QV_MS_END;

// ---- POLARIZATION
#define QV_MS_POLARIZATION_COLUMNS \
  R"j("CORR_TYPE":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The polarization type for each correlation product, as a Stokes enum","ndim":1,"_c_order":true,"keywords":{}},)j" \
  R"j("CORR_PRODUCT":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Indices describing receptors of feed going into correlation","ndim":2,"_c_order":true,"keywords":{}},)j" \
  R"j("FLAG_ROW":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Row flag","keywords":{}},)j" \
  R"j("NUM_CORR":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Number of correlation products","keywords":{}},)j"
// Both sets: the definition names no further columns.
constexpr char kPolarization[] = "{" QV_MS_POLARIZATION_COLUMNS QV_MS_END;

// ---- PROCESSOR
#define QV_MS_PROCESSOR_REQUIRED \
  R"j("FLAG_ROW":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Row flag","keywords":{}},)j" \
  R"j("MODE_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Processor mode id","keywords":{}},)j" \
  R"j("TYPE":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Processor type","keywords":{}},)j" \
  R"j("TYPE_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Processor type id","keywords":{}},)j" \
  R"j("SUB_TYPE":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Processor sub type","keywords":{}},)j"
// PASS_ID is the only column that separates the two PROCESSOR sets. Should the sets ever become
// equal, the table can take the form of DOPPLER or STATE, with one COLUMNS macro and one constant
// that both of its rows in SCHEMAS name.
#define QV_MS_PROCESSOR_ADDED \
  R"j("PASS_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Processor pass number","keywords":{}},)j"
// Five scalar columns. The main table's PROCESSOR_ID is an index into this table, and PROCESSOR is
// one of the standard subtables, so create_ms writes it, with no rows, into every new
// MeasurementSet. SUB_TYPE stands after TYPE_ID; the columns are not in strict alphabetical order,
// and code should find them by name and not by place.
constexpr char kProcessorRequired[] = "{" QV_MS_PROCESSOR_REQUIRED QV_MS_END;
// Six columns, with PASS_ID between SUB_TYPE and the closing members.
constexpr char kProcessorComplete[] = "{" QV_MS_PROCESSOR_REQUIRED QV_MS_PROCESSOR_ADDED QV_MS_END;

// ---- SOURCE
#define QV_MS_SOURCE_REQUIRED \
  R"j("DIRECTION":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":5,"maxlen":0,"comment":"Direction (e.g. RA, DEC)","ndim":1,"shape":[2],"_c_order":true,"keywords":{"QuantumUnits":["rad","rad"],"MEASINFO":{"type":"direction","Ref":"J2000"}}},)j" \
  R"j("PROPER_MOTION":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":5,"maxlen":0,"comment":"Proper motion","ndim":1,"shape":[2],"_c_order":true,"keywords":{"QuantumUnits":["rad/s"]}},)j" \
  R"j("CALIBRATION_GROUP":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Number of grouping for calibration purpose","keywords":{}},)j" \
  R"j("CODE":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Special characteristics of source, e.g. Bandpass calibrator","keywords":{}},)j" \
  R"j("INTERVAL":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Interval of time for which this set of parameters is accurate","keywords":{"QuantumUnits":["s"]}},)j" \
  R"j("NAME":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Name of source as given during observations","keywords":{}},)j" \
  R"j("NUM_LINES":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Number of spectral lines","keywords":{}},)j" \
  R"j("SOURCE_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Source id","keywords":{}},)j" \
  R"j("SPECTRAL_WINDOW_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"ID for this spectral window setup","keywords":{}},)j" \
  R"j("TIME":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Midpoint of time for which this set of parameters is accurate","keywords":{"QuantumUnits":["s"],"MEASINFO":{"type":"epoch","Ref":"UTC"}}},)j"
// SOURCE_MODEL is the one column in these descriptions with the value type "record", so whatever
// reads the complete SOURCE text must accept that type. REST_FREQUENCY and SYSVEL are measures of
// type frequency and radialvelocity with reference LSRK; the measures layer has kinds only for
// directions, positions and epochs and so cannot hold them as a Measure. POSITION shares its name
// with columns of ANTENNA and FEED but has ndim -1 here, where those have the fixed shape [3].
#define QV_MS_SOURCE_ADDED \
  R"j("POSITION":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Position (e.g. for solar system objects)","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["m","m","m"],"MEASINFO":{"type":"position","Ref":"ITRF"}}},)j" \
  R"j("PULSAR_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Pulsar id, should be row number in PULSAR table","keywords":{}},)j" \
  R"j("REST_FREQUENCY":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Line rest frequency","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["Hz"],"MEASINFO":{"type":"frequency","Ref":"LSRK"}}},)j" \
  R"j("SOURCE_MODEL":{"valueType":"record","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Component source model","keywords":{}},)j" \
  R"j("SYSVEL":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Systemic velocity at reference","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["m/s"],"MEASINFO":{"type":"radialvelocity","Ref":"LSRK"}}},)j" \
  R"j("TRANSITION":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Line transition name","ndim":-1,"_c_order":true,"keywords":{}},)j"
// Ten columns. The number of units need not equal the shape: DIRECTION has shape [2] and two
// units, while PROPER_MOTION has shape [2] and the single unit "rad/s", which stands for both
// values. SOURCE is not in kStandardSubtables, so create_ms neither writes it nor refers to it;
// create_subtable can write it on request, but puts no keyword into a main table.
constexpr char kSourceRequired[] = "{" QV_MS_SOURCE_REQUIRED QV_MS_END;
// Sixteen columns: ten required and six added. The per-line columns of the added part, such as
// TRANSITION and REST_FREQUENCY, go with NUM_LINES, which is in the required part and so is
// present in both sets.
constexpr char kSourceComplete[] = "{" QV_MS_SOURCE_REQUIRED QV_MS_SOURCE_ADDED QV_MS_END;

// ---- SPECTRAL_WINDOW
#define QV_MS_SPECTRAL_WINDOW_REQUIRED \
  R"j("MEAS_FREQ_REF":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Frequency Measure reference","keywords":{}},)j" \
  R"j("CHAN_FREQ":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Center frequencies for each channel in the data matrix","ndim":1,"_c_order":true,"keywords":{"QuantumUnits":["Hz"],"MEASINFO":{"type":"frequency","VarRefCol":"MEAS_FREQ_REF","TabRefTypes":["REST","LSRK","LSRD","BARY","GEO","TOPO","GALACTO","LGROUP","CMB","Undefined"],"TabRefCodes":[0,1,2,3,4,5,6,7,8,64]}}},)j" \
  R"j("REF_FREQUENCY":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The reference frequency","keywords":{"QuantumUnits":["Hz"],"MEASINFO":{"type":"frequency","VarRefCol":"MEAS_FREQ_REF","TabRefTypes":["REST","LSRK","LSRD","BARY","GEO","TOPO","GALACTO","LGROUP","CMB","Undefined"],"TabRefCodes":[0,1,2,3,4,5,6,7,8,64]}}},)j" \
  R"j("CHAN_WIDTH":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Channel width for each channel","ndim":1,"_c_order":true,"keywords":{"QuantumUnits":["Hz"]}},)j" \
  R"j("EFFECTIVE_BW":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Effective noise bandwidth of each channel","ndim":1,"_c_order":true,"keywords":{"QuantumUnits":["Hz"]}},)j" \
  R"j("RESOLUTION":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The effective noise bandwidth for each channel","ndim":1,"_c_order":true,"keywords":{"QuantumUnits":["Hz"]}},)j" \
  R"j("FLAG_ROW":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Row flag","keywords":{}},)j" \
  R"j("FREQ_GROUP":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Frequency group","keywords":{}},)j" \
  R"j("FREQ_GROUP_NAME":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Frequency group name","keywords":{}},)j" \
  R"j("IF_CONV_CHAIN":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The IF conversion chain number","keywords":{}},)j" \
  R"j("NAME":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Spectral window name","keywords":{}},)j" \
  R"j("NET_SIDEBAND":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Net sideband","keywords":{}},)j" \
  R"j("NUM_CHAN":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Number of spectral channels","keywords":{}},)j" \
  R"j("TOTAL_BANDWIDTH":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"The total bandwidth for this window","keywords":{"QuantumUnits":["Hz"]}},)j"
// The two ASSOC columns are arrays that go together: an entry of ASSOC_SPW_ID names another
// spectral window, and the entry of ASSOC_NATURE at the same place says how the two are related.
// DOPPLER_ID points to the DOPPLER table, which create_ms does not create, so a writer that adds
// this column has to create that subtable as well.
#define QV_MS_SPECTRAL_WINDOW_ADDED \
  R"j("ASSOC_NATURE":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Nature of association with other spectral window","ndim":-1,"_c_order":true,"keywords":{}},)j" \
  R"j("ASSOC_SPW_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Associated spectral window id","ndim":-1,"_c_order":true,"keywords":{}},)j" \
  R"j("BBC_NO":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Baseband converter number","keywords":{}},)j" \
  R"j("BBC_SIDEBAND":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"BBC sideband","keywords":{}},)j" \
  R"j("DOPPLER_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Doppler id, points to DOPPLER table","keywords":{}},)j" \
  R"j("RECEIVER_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Receiver id for this spectral window","keywords":{}},)j"
// Fourteen columns. CHAN_FREQ and REF_FREQUENCY have no fixed reference: VarRefCol names
// MEAS_FREQ_REF, whose integer in each row is looked up in TabRefCodes, and the name at the same
// place in TabRefTypes applies. A row with 5 is in TOPO, and one with 64 is Undefined. The two
// lists must keep equal lengths (ten entries) and the same order, both columns must carry the same
// lists, and MEAS_FREQ_REF must stay in the required set for the reference to resolve.
constexpr char kSpectralWindowRequired[] = "{" QV_MS_SPECTRAL_WINDOW_REQUIRED QV_MS_END;
// Twenty columns: fourteen required and six added. The four per-channel arrays, CHAN_FREQ,
// CHAN_WIDTH, EFFECTIVE_BW and RESOLUTION, come from the required part; they have ndim 1 and no
// shape, since their length is the row's NUM_CHAN and windows with 64 and 1024 channels can stand
// in one table.
constexpr char kSpectralWindowComplete[] = "{" QV_MS_SPECTRAL_WINDOW_REQUIRED QV_MS_SPECTRAL_WINDOW_ADDED QV_MS_END;

// ---- STATE
#define QV_MS_STATE_COLUMNS \
  R"j("CAL":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Noise calibration temperature","keywords":{"QuantumUnits":["K"]}},)j" \
  R"j("FLAG_ROW":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Row flag","keywords":{}},)j" \
  R"j("LOAD":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Load temperature","keywords":{"QuantumUnits":["K"]}},)j" \
  R"j("OBS_MODE":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Observing mode, e.g., OFF_SPECTRUM","keywords":{}},)j" \
  R"j("REF":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"True for a reference observation","keywords":{}},)j" \
  R"j("SIG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"True for a source observation","keywords":{}},)j" \
  R"j("SUB_SCAN":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Sub scan number, relative to scan number","keywords":{}},)j"
// Both sets: the definition names no further columns.
constexpr char kState[] = "{" QV_MS_STATE_COLUMNS QV_MS_END;

// ---- SYSCAL
#define QV_MS_SYSCAL_REQUIRED \
  R"j("ANTENNA_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"ID of antenna in this array","keywords":{}},)j" \
  R"j("FEED_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Feed id","keywords":{}},)j" \
  R"j("INTERVAL":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Interval for which this set of parameters is accurate","keywords":{"QuantumUnits":["s"]}},)j" \
  R"j("SPECTRAL_WINDOW_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"ID for this spectral window setup","keywords":{}},)j" \
  R"j("TIME":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Midpoint of time for which this set of parameters is accurate","keywords":{"QuantumUnits":["s"],"MEASINFO":{"type":"epoch","Ref":"UTC"}}},)j"
// Twenty columns: PHASE_DIFF with its flag, then six groups of three. A group has a value per
// receptor, a flag, and a spectrum per channel and receptor, for example TSYS, TSYS_FLAG and
// TSYS_SPECTRUM. The flags are scalars, so one flag covers all receptors of a row. The TANT_TSYS
// pair of value and spectrum has no unit because it is a ratio, while the other groups are in K. A
// new quantity should bring all three members to keep the pattern.
#define QV_MS_SYSCAL_ADDED \
  R"j("PHASE_DIFF":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Phase difference between receptor 2 and receptor 1","keywords":{"QuantumUnits":["rad"]}},)j" \
  R"j("PHASE_DIFF_FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for PHASE_DIFF","keywords":{}},)j" \
  R"j("TANT":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Antenna temperature for each receptor","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["K"]}},)j" \
  R"j("TANT_FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for TANT","keywords":{}},)j" \
  R"j("TANT_SPECTRUM":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Antenna temperature for each channel and receptor","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["K"]}},)j" \
  R"j("TANT_TSYS":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Ratio of Tant to Tsys for each receptor","ndim":-1,"_c_order":true,"keywords":{}},)j" \
  R"j("TANT_TSYS_FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for TANT_TSYS","keywords":{}},)j" \
  R"j("TANT_TSYS_SPECTRUM":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Ratio of Tant to Tsys for each channel and receptor","ndim":-1,"_c_order":true,"keywords":{}},)j" \
  R"j("TCAL":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Calibration temperature for each receptor","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["K"]}},)j" \
  R"j("TCAL_FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for TCAL","keywords":{}},)j" \
  R"j("TCAL_SPECTRUM":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Calibration temperature for each channel and receptor","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["K"]}},)j" \
  R"j("TRX":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Receiver temperature for each receptor","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["K"]}},)j" \
  R"j("TRX_FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for TRX","keywords":{}},)j" \
  R"j("TRX_SPECTRUM":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Receiver temperature for each channel and receptor","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["K"]}},)j" \
  R"j("TSKY":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Sky temperature for each receptor","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["K"]}},)j" \
  R"j("TSKY_FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for TSKY","keywords":{}},)j" \
  R"j("TSKY_SPECTRUM":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Sky temperature for each channel and receptor","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["K"]}},)j" \
  R"j("TSYS":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"System temperature for each receptor","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["K"]}},)j" \
  R"j("TSYS_FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for TSYS","keywords":{}},)j" \
  R"j("TSYS_SPECTRUM":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"System temperature for each channel and receptor","ndim":-1,"_c_order":true,"keywords":{"QuantumUnits":["K"]}},)j"
// Five columns, and none of them is a calibration value: they say which antenna, feed, spectral
// window and time interval a row is for. A SYSCAL table made by create_subtable therefore needs at
// least one of the added columns before it can hold a measurement. create_ms does not make this
// table, as it is not among the standard subtables.
constexpr char kSyscalRequired[] = "{" QV_MS_SYSCAL_REQUIRED QV_MS_END;
// Twenty-five columns: the five that identify a row, then the twenty values and flags. Asking
// schema_desc for "SYSCAL" with complete set to true is the way to get descriptions of the value
// columns without writing them out by hand.
constexpr char kSyscalComplete[] = "{" QV_MS_SYSCAL_REQUIRED QV_MS_SYSCAL_ADDED QV_MS_END;

// ---- WEATHER
#define QV_MS_WEATHER_REQUIRED \
  R"j("ANTENNA_ID":{"valueType":"int","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Antenna number","keywords":{}},)j" \
  R"j("INTERVAL":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Interval over which data is relevant","keywords":{"QuantumUnits":["s"]}},)j" \
  R"j("TIME":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Midpoint of the time for which data is relevant","keywords":{"QuantumUnits":["s"],"MEASINFO":{"type":"epoch","Ref":"UTC"}}},)j"
// Sixteen scalar columns in eight pairs, each value followed by a boolean column with the same
// name and _FLAG. Values must be stored in the unit given here: DEW_POINT and TEMPERATURE are in
// K, so 20 degrees Celsius is stored as 293.15; PRESSURE is in hPa, and REL_HUMIDITY is in
// percent, so half saturation is 50 and not 0.5. A column added without its flag would break the
// pairing.
#define QV_MS_WEATHER_ADDED \
  R"j("DEW_POINT":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Dew point","keywords":{"QuantumUnits":["K"]}},)j" \
  R"j("DEW_POINT_FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for dew point","keywords":{}},)j" \
  R"j("H2O":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Average column density of water-vapor","keywords":{"QuantumUnits":["m-2"]}},)j" \
  R"j("H2O_FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for average column density of water-vapor","keywords":{}},)j" \
  R"j("IONOS_ELECTRON":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Average column density of electrons","keywords":{"QuantumUnits":["m-2"]}},)j" \
  R"j("IONOS_ELECTRON_FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for average column density of electrons","keywords":{}},)j" \
  R"j("PRESSURE":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Ambient atmospheric pressure","keywords":{"QuantumUnits":["hPa"]}},)j" \
  R"j("PRESSURE_FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for ambient atmospheric pressure","keywords":{}},)j" \
  R"j("REL_HUMIDITY":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Ambient relative humidity","keywords":{"QuantumUnits":["%"]}},)j" \
  R"j("REL_HUMIDITY_FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for ambient relative humidity","keywords":{}},)j" \
  R"j("TEMPERATURE":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Ambient air temperature for an antenna","keywords":{"QuantumUnits":["K"]}},)j" \
  R"j("TEMPERATURE_FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for ambient air temperature for an antenna","keywords":{}},)j" \
  R"j("WIND_DIRECTION":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Average wind direction","keywords":{"QuantumUnits":["rad"]}},)j" \
  R"j("WIND_DIRECTION_FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for wind direction","keywords":{}},)j" \
  R"j("WIND_SPEED":{"valueType":"float","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Average wind speed","keywords":{"QuantumUnits":["m/s"]}},)j" \
  R"j("WIND_SPEED_FLAG":{"valueType":"boolean","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan","option":0,"maxlen":0,"comment":"Flag for wind speed","keywords":{}},)j"
// Three columns that tell only the antenna and the time interval; the weather values are all in
// the added part. Like SYSCAL, this table is written only through create_subtable, and code that
// reads a WEATHER table has to check that a value column exists before using it.
constexpr char kWeatherRequired[] = "{" QV_MS_WEATHER_REQUIRED QV_MS_END;
// Nineteen columns: three required, then the eight pairs. The constants must be defined before the
// #undef lines below, since a macro is expanded where it is used; once expanded, the texts no
// longer depend on the macros, which are removed so that their names do not reach any later code.
constexpr char kWeatherComplete[] = "{" QV_MS_WEATHER_REQUIRED QV_MS_WEATHER_ADDED QV_MS_END;

#undef QV_MS_ANTENNA_REQUIRED
#undef QV_MS_ANTENNA_ADDED
#undef QV_MS_DATA_DESCRIPTION_REQUIRED
#undef QV_MS_DATA_DESCRIPTION_ADDED
#undef QV_MS_DOPPLER_COLUMNS
#undef QV_MS_FEED_REQUIRED
#undef QV_MS_FEED_ADDED
#undef QV_MS_FIELD_REQUIRED
#undef QV_MS_FIELD_ADDED
#undef QV_MS_FLAG_CMD_COLUMNS
#undef QV_MS_FREQ_OFFSET_COLUMNS
#undef QV_MS_HISTORY_COLUMNS
#undef QV_MS_MAIN_HEAD
#undef QV_MS_MAIN_REST
#undef QV_MS_MAIN_ADDED
#undef QV_MS_OBSERVATION_COLUMNS
#undef QV_MS_POINTING_REQUIRED
#undef QV_MS_POINTING_ADDED
#undef QV_MS_POLARIZATION_COLUMNS
#undef QV_MS_PROCESSOR_REQUIRED
#undef QV_MS_PROCESSOR_ADDED
#undef QV_MS_SOURCE_REQUIRED
#undef QV_MS_SOURCE_ADDED
#undef QV_MS_SPECTRAL_WINDOW_REQUIRED
#undef QV_MS_SPECTRAL_WINDOW_ADDED
#undef QV_MS_STATE_COLUMNS
#undef QV_MS_SYSCAL_REQUIRED
#undef QV_MS_SYSCAL_ADDED
#undef QV_MS_WEATHER_REQUIRED
#undef QV_MS_WEATHER_ADDED
#undef QV_MS_END
#undef QV_MS_MAIN_END

}  // namespace

// The header's extern declaration gives this const array external linkage; without it a const at
// namespace scope would be local to this source. schema_desc compares both name and set, so the
// two rows of a table are told apart by the number alone, and tables with equal sets name the same
// constant twice. The row count must equal kSchemaCount: one row too many does not compile, but
// one too few leaves an entry with an empty name and set 0, which a look-up of an empty name in
// the required set would match. The views stay valid because the texts have static storage.
const SchemaEntry SCHEMAS[kSchemaCount] = {
    {"ANTENNA", 1, kAntennaComplete},
    {"DATA_DESCRIPTION", 1, kDataDescriptionComplete},
    {"DOPPLER", 1, kDoppler},
    {"FEED", 1, kFeedComplete},
    {"FIELD", 1, kFieldComplete},
    {"FLAG_CMD", 1, kFlagCmd},
    {"FREQ_OFFSET", 1, kFreqOffset},
    {"HISTORY", 1, kHistory},
    {"MS", 1, kMainComplete},
    {"OBSERVATION", 1, kObservation},
    {"POINTING", 1, kPointingComplete},
    {"POLARIZATION", 1, kPolarization},
    {"PROCESSOR", 1, kProcessorComplete},
    {"SOURCE", 1, kSourceComplete},
    {"SPECTRAL_WINDOW", 1, kSpectralWindowComplete},
    {"STATE", 1, kState},
    {"SYSCAL", 1, kSyscalComplete},
    {"WEATHER", 1, kWeatherComplete},
    {"ANTENNA", 0, kAntennaRequired},
    {"DATA_DESCRIPTION", 0, kDataDescriptionRequired},
    {"DOPPLER", 0, kDoppler},
    {"FEED", 0, kFeedRequired},
    {"FIELD", 0, kFieldRequired},
    {"FLAG_CMD", 0, kFlagCmd},
    {"FREQ_OFFSET", 0, kFreqOffset},
    {"HISTORY", 0, kHistory},
    {"MS", 0, kMainRequired},
    {"OBSERVATION", 0, kObservation},
    {"POINTING", 0, kPointingRequired},
    {"POLARIZATION", 0, kPolarization},
    {"PROCESSOR", 0, kProcessorRequired},
    {"SOURCE", 0, kSourceRequired},
    {"SPECTRAL_WINDOW", 0, kSpectralWindowRequired},
    {"STATE", 0, kState},
    {"SYSCAL", 0, kSyscalRequired},
    {"WEATHER", 0, kWeatherRequired},
};

}  // namespace qv::ms
