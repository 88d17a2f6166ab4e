#include "platformtexts.h"

namespace VaultTexts {

const Table &texts()
{
    static const Table table = {
        "Iniciar Zafrela con Windows",
        "No se pudo cambiar el inicio de Zafrela con Windows.",
        "Activar Windows Hello",
        "Desbloquear con Hello",
        "Desactivar Hello",
        "Windows Hello",
        "No se pudo iniciar Windows Hello.",
        "Verificación de Windows Hello cancelada o agotada.",
        "Windows Hello no disponible.",
        "Windows Hello no está activado para esta zafrela en este equipo.",
        "Vinculación Hello inválida.",
    };
    return table;
}

} // namespace VaultTexts
