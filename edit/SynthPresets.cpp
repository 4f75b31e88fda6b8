#include "edit/SynthPresets.h"

#include "edit/Json.h"
#include "edit/SynthJson.h"

namespace vx27 {

// Every preset has volume 64 and no hard cut or wave source; absent keys read as 0.
const std::array<SynthPreset, kSynthPresetCount> builtinSynthPresets = {{
    {"BASS", "ACID LINE",
     R"({"volume":64,"waveLength":5,"env":[1,64,10,44,40,6,0],"plSpeed":1,"plist":[[1,0,2,0,7,0,0]],"ext":{"clock":1,"reso":52,"envFilter":12,"velFilter":16,"lfo":[2,32,16,0,0],"wheel":[1,16]}})"},
    {"BASS", "SUB BASS",
     R"({"volume":64,"waveLength":5,"env":[1,64,4,58,255,6,0],"plSpeed":1,"plist":[[1,0,1,0,0,0,0]],"ext":{"clock":1}})"},
    {"BASS", "REESE PWM",
     R"({"volume":64,"waveLength":5,"square":[16,56,2],"env":[2,64,10,56,255,10,0],"plSpeed":1,"plist":[[1,0,3,0,12,3,16],[0,0,0,4,1,0,0]],"ext":{"clock":1,"reso":24,"lfo":[1,5,6,8,0],"wheel":[1,14]}})"},
    {"BASS", "PLUCK BASS",
     R"({"volume":64,"waveLength":5,"env":[1,64,6,20,8,12,0],"plSpeed":1,"plist":[[1,0,3,0,4,3,32]],"ext":{"clock":1,"reso":16,"envFilter":26,"velFilter":10}})"},
    {"BASS", "WOBBLE",
     R"({"volume":64,"waveLength":5,"env":[1,64,4,60,255,8,0],"plSpeed":1,"plist":[[1,0,2,0,14,0,0]],"ext":{"clock":1,"reso":44,"lfo":[1,26,18,0,0],"wheel":[1,16]}})"},
    {"BASS", "GRIT BASS",
     R"({"volume":64,"waveLength":5,"square":[8,40,1],"env":[1,64,6,50,255,8,0],"plSpeed":1,"plist":[[1,0,3,0,16,3,8],[0,0,0,4,1,0,0]],"ext":{"clock":2,"reso":36,"envFilter":12,"lfo":[4,40,4,10,0]}})"},
    {"LEAD", "PWM LEAD",
     R"({"volume":64,"waveLength":4,"square":[8,48,1],"vibrato":[24,6,3],"env":[2,64,10,52,255,16,0],"plSpeed":1,"plist":[[1,0,3,3,8,4,1]],"ext":{"clock":1}})"},
    {"LEAD", "SWEEP LEAD",
     R"({"volume":64,"waveLength":4,"filter":[8,30,5],"vibrato":[30,5,2],"env":[1,64,8,48,255,14,0],"plSpeed":1,"plist":[[1,0,2,4,16,0,0]],"ext":{"clock":1,"reso":40}})"},
    {"LEAD", "CHIP ARP",
     R"({"volume":64,"waveLength":3,"env":[1,64,20,48,255,10,0],"plSpeed":2,"plist":[[1,0,3,3,16,0,0],[5,0,0,0,0,0,0],[8,0,0,0,0,0,0],[13,0,0,5,0,0,0]],"ext":{"clock":1}})"},
    {"LEAD", "SOFT LEAD",
     R"({"volume":64,"waveLength":4,"vibrato":[25,5,2],"env":[6,64,20,50,255,25,0],"plSpeed":1,"plist":[[1,0,1,0,0,0,0]],"ext":{"clock":1,"velFilter":8}})"},
    {"LEAD", "SCREAMER",
     R"({"volume":64,"waveLength":4,"vibrato":[20,6,3],"env":[3,64,10,56,255,14,0],"plSpeed":1,"plist":[[1,0,2,0,20,0,0]],"ext":{"clock":1,"reso":58,"envFilter":8,"lfo":[0,10,6,0,0],"wheel":[1,10]}})"},
    {"LEAD", "HOLLOW SQUARE",
     R"({"volume":64,"waveLength":4,"vibrato":[28,5,2],"env":[2,64,10,50,255,14,0],"plSpeed":1,"plist":[[1,0,3,0,35,3,32]],"ext":{"clock":1,"reso":20}})"},
    {"LEAD", "BRASS",
     R"({"volume":64,"waveLength":5,"vibrato":[30,5,1],"env":[6,64,12,52,255,12,0],"plSpeed":1,"plist":[[1,0,2,0,8,0,0]],"ext":{"clock":1,"reso":8,"envFilter":18,"velFilter":12}})"},
    {"PAD", "STRING PAD",
     R"({"volume":64,"waveLength":5,"vibrato":[40,3,1],"env":[40,48,40,40,255,60,0],"plSpeed":1,"plist":[[1,0,2,0,18,0,0]],"ext":{"clock":1,"lfo":[1,4,4,0,0]}})"},
    {"PAD", "PWM PAD",
     R"({"volume":64,"waveLength":5,"square":[16,48,3],"env":[50,44,30,40,255,70,0],"plSpeed":1,"plist":[[1,0,3,0,22,3,16],[0,0,0,4,1,0,0]],"ext":{"clock":1}})"},
    {"PAD", "GLASS PAD",
     R"({"volume":64,"waveLength":4,"vibrato":[30,4,1],"env":[30,52,30,44,255,50,0],"plSpeed":1,"plist":[[1,0,3,0,35,3,32]],"ext":{"clock":1,"reso":34,"lfo":[1,6,3,0,0]}})"},
    {"PAD", "DARK DRONE",
     R"({"volume":64,"waveLength":5,"env":[60,56,1,56,255,80,0],"plSpeed":1,"plist":[[1,0,2,0,6,0,0]],"ext":{"clock":1,"reso":36,"lfo":[4,12,5,0,0]}})"},
    {"PAD", "WARM PAD",
     R"({"volume":64,"waveLength":4,"vibrato":[50,3,1],"env":[50,48,40,44,255,80,0],"plSpeed":1,"plist":[[1,0,2,0,12,0,0]],"ext":{"clock":1,"reso":10,"envFilter":8,"lfo":[1,3,3,0,0]}})"},
    {"PAD", "CHOIR PAD",
     R"({"volume":64,"waveLength":4,"vibrato":[35,4,2],"env":[45,46,30,42,255,70,0],"plSpeed":1,"plist":[[1,0,3,0,14,3,32]],"ext":{"clock":1,"reso":26,"lfo":[1,5,4,0,0]}})"},
    {"PAD", "SWEEP PAD",
     R"({"volume":64,"waveLength":5,"filter":[6,28,12],"env":[50,62,1,62,255,80,0],"plSpeed":1,"plist":[[1,0,2,4,16,0,0]],"ext":{"clock":1,"reso":30}})"},
    {"PAD", "WIND PAD",
     R"({"volume":64,"waveLength":5,"env":[50,62,1,62,255,90,0],"plSpeed":1,"plist":[[1,0,4,0,14,0,0]],"ext":{"clock":1,"reso":58,"lfo":[1,4,2,0,0]}})"},
    {"KEYS", "E-PIANO",
     R"({"volume":64,"waveLength":4,"env":[1,64,30,24,0,40,0],"plSpeed":1,"plist":[[1,0,3,0,6,3,32]],"ext":{"clock":1,"envFilter":22,"velFilter":14}})"},
    {"KEYS", "HARPSICHORD",
     R"({"volume":64,"waveLength":4,"env":[1,64,18,8,0,10,0],"plSpeed":1,"plist":[[1,0,3,3,56,0,34]],"ext":{"clock":1}})"},
    {"KEYS", "PLUCK",
     R"({"volume":64,"waveLength":4,"env":[1,64,12,0,0,1,0],"plSpeed":1,"plist":[[1,0,2,0,3,0,0]],"ext":{"clock":1,"reso":28,"envFilter":28,"velFilter":10}})"},
    {"KEYS", "BELL",
     R"({"volume":64,"waveLength":4,"env":[1,64,50,0,0,1,0],"plSpeed":1,"plist":[[1,0,3,3,48,0,40]],"ext":{"clock":1,"reso":34}})"},
    {"KEYS", "BRIGHT PLUCK",
     R"({"volume":64,"waveLength":3,"env":[1,64,10,0,0,1,0],"plSpeed":1,"plist":[[1,0,2,0,4,0,0]],"ext":{"clock":1,"reso":32,"envFilter":28,"velFilter":10}})"},
    {"KEYS", "CHIME PLUCK",
     R"({"volume":64,"waveLength":3,"env":[1,64,24,0,0,1,0],"plSpeed":1,"plist":[[1,0,3,3,24,0,0],[0,0,1,0,0,0,0]],"ext":{"clock":1,"velFilter":8}})"},
    {"KEYS", "MARIMBA",
     R"({"volume":64,"waveLength":4,"env":[1,64,14,0,0,1,0],"plSpeed":1,"plist":[[1,0,3,3,32,0,20],[0,0,1,0,0,0,0]],"ext":{"clock":1}})"},
    {"KEYS", "MUSIC BOX",
     R"({"volume":64,"waveLength":2,"vibrato":[10,8,1],"env":[1,64,40,0,0,1,0],"plSpeed":1,"plist":[[1,0,1,0,0,0,0]],"ext":{"clock":1}})"},
    {"KEYS", "CHIP ORGAN",
     R"({"volume":64,"waveLength":3,"vibrato":[0,10,1],"env":[1,64,1,56,255,4,0],"plSpeed":1,"plist":[[1,0,3,3,32,0,0]],"ext":{"clock":1}})"},
    {"STABS", "SAW STAB",
     R"({"volume":64,"waveLength":4,"env":[1,64,6,30,4,8,0],"plSpeed":1,"plist":[[1,0,2,0,6,0,0]],"ext":{"clock":1,"reso":20,"envFilter":26,"velFilter":12}})"},
    {"STABS", "SQUARE STAB",
     R"({"volume":64,"waveLength":4,"env":[1,64,5,28,3,8,0],"plSpeed":1,"plist":[[1,0,3,0,8,3,32]],"ext":{"clock":1,"reso":14,"envFilter":24,"velFilter":12}})"},
    {"STABS", "RESO STAB",
     R"({"volume":64,"waveLength":4,"env":[1,64,8,24,2,8,0],"plSpeed":1,"plist":[[1,0,2,0,10,0,0]],"ext":{"clock":1,"reso":45,"envFilter":20,"velFilter":12}})"},
    {"DRUMS", "KICK",
     R"({"volume":64,"waveLength":5,"env":[1,64,24,0,0,1,0],"plSpeed":1,"plist":[[60,1,4,0,0,0,0],[50,1,1,2,10,15,40]],"ext":{"clock":2}})"},
    {"DRUMS", "SNARE",
     R"({"volume":64,"waveLength":4,"env":[1,64,22,0,0,1,0],"plSpeed":3,"plist":[[44,1,1,0,0,0,0],[58,1,4,0,42,15,30]],"ext":{"clock":2,"reso":22}})"},
    {"DRUMS", "CLOSED HAT",
     R"({"volume":64,"waveLength":5,"env":[1,64,6,0,0,1,0],"plSpeed":1,"plist":[[60,1,4,0,56,0,0]],"ext":{"clock":2,"reso":12}})"},
    {"DRUMS", "OPEN HAT",
     R"({"volume":64,"waveLength":5,"env":[1,56,40,0,0,1,0],"plSpeed":1,"plist":[[60,1,4,0,54,0,0]],"ext":{"clock":2,"reso":12}})"},
    {"DRUMS", "TOM",
     R"({"volume":64,"waveLength":4,"env":[1,64,30,0,0,1,0],"plSpeed":1,"plist":[[40,1,1,2,4,15,40]],"ext":{"clock":2}})"},
    {"DRUMS", "ZAP",
     R"({"volume":64,"waveLength":4,"env":[1,64,20,0,0,1,0],"plSpeed":30,"plist":[[58,1,3,3,24,2,40]],"ext":{"clock":2,"reso":30,"envFilter":10}})"},
    {"DRUMS", "NOISE RISER",
     R"({"volume":64,"waveLength":5,"env":[255,64,1,64,40,10,0],"plSpeed":1,"plist":[[60,1,4,0,3,0,0]],"ext":{"clock":1,"reso":40,"envFilter":29}})"},
}};

bool loadSynthPreset(int index, SynthIns& instrument, std::string& error)
{
    if (index < 0 || index >= kSynthPresetCount)
    {
        error = "no such preset";
        return false;
    }
    JsonValue value;
    if (!parseJson(builtinSynthPresets[index].json, value, &error))
        return false;
    return readSynthInsJson(value, instrument, error);
}

} // namespace vx27
